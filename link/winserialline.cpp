#include "winserialline.h"

#include <algorithm>
#include <utility>

namespace {

// How long close() lets a write in flight finish: what 512 characters take at 9600 baud, and some.
constexpr DWORD CloseWriteWaitMs = 600;
// ERROR_NO_SUCH_DEVICE, which mingw's headers leave out.
constexpr DWORD NoSuchDevice = 433;

BYTE parityOf(char letter) {
    switch (letter) {
    case 'E':
        return EVENPARITY;
    case 'O':
        return ODDPARITY;
    case 'M':
        return MARKPARITY;
    case 'S':
        return SPACEPARITY;
    default:
        return NOPARITY;
    }
}

BYTE stopBitsOf(int stopBits) {
    return stopBits == 2 ? TWOSTOPBITS : stopBits == 3 ? ONE5STOPBITS : ONESTOPBIT;
}

// The error codes with which a port that went away (a USB adapter pulled out) fails its I/O.
bool deviceGone(DWORD error) {
    switch (error) {
    case ERROR_DEVICE_NOT_CONNECTED:
    case ERROR_DEVICE_REMOVED:
    case NoSuchDevice:
    case ERROR_BAD_COMMAND:
    case ERROR_GEN_FAILURE:
    case ERROR_ACCESS_DENIED:
    case ERROR_FILE_NOT_FOUND:
    case ERROR_INVALID_HANDLE:
        return true;
    default:
        return false;
    }
}

} // namespace

WinSerialLine::WinSerialLine(QObject *parent) : SerialLine(parent) {
    // Manual-reset events, as overlapped I/O wants; each finished read or write reaches us from the event
    // loop through its notifier.
    m_read.overlapped.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    m_write.overlapped.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    m_readNotifier = std::make_unique<QWinEventNotifier>(m_read.overlapped.hEvent);
    m_writeNotifier = std::make_unique<QWinEventNotifier>(m_write.overlapped.hEvent);
    connect(m_readNotifier.get(), &QWinEventNotifier::activated, this, &WinSerialLine::readFinished);
    connect(m_writeNotifier.get(), &QWinEventNotifier::activated, this, &WinSerialLine::writeFinished);
    m_flushTimer.setSingleShot(true);
    m_flushTimer.setInterval(0);
    connect(&m_flushTimer, &QTimer::timeout, this, &WinSerialLine::flush);
    m_pollTimer.setInterval(PollMs);
    connect(&m_pollTimer, &QTimer::timeout, this, &WinSerialLine::poll);
}

WinSerialLine::~WinSerialLine() {
    close();
    m_readNotifier.reset();
    m_writeNotifier.reset();
    CloseHandle(m_read.overlapped.hEvent);
    CloseHandle(m_write.overlapped.hEvent);
}

QString WinSerialLine::deviceName(const QString &address) {
    return address.startsWith(QLatin1String("\\\\")) ? address : QStringLiteral("\\\\.\\") + address;
}

DeviceProbe WinSerialLine::probe(const QString &address) {
    const QByteArray name = deviceName(address).toLocal8Bit();
    HANDLE h = CreateFileA(name.constData(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return DeviceProbe::Absent;
    CloseHandle(h);
    return DeviceProbe::Opens;
}

SerialLine::OpenError::Reason WinSerialLine::openReason(DWORD error) {
    using Reason = OpenError::Reason;
    switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME:
    case ERROR_DEVICE_NOT_CONNECTED:
    case NoSuchDevice:
        return Reason::NotFound;
    // Windows opens a serial port for one program at a time, and refuses the others "access denied".
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_BUSY:
        return Reason::InUse;
    case ERROR_INVALID_FUNCTION:
    case ERROR_NOT_SUPPORTED:
    case ERROR_INVALID_PARAMETER:
        return Reason::NotASerialPort;
    default:
        return Reason::Other;
    }
}

QString WinSerialLine::systemText(DWORD error) {
    QString text = qt_error_string(int(error)).trimmed();
    // The sentences that carry it end in their own full stop.
    while (text.endsWith(QLatin1Char('.')))
        text.chop(1);
    return text;
}

bool WinSerialLine::open(const LineAddress &address, const LineSettings &settings) {
    m_openError = {};
    m_failed = false;
    m_failureText.clear();
    m_applied.reset();
    m_input.clear();
    if (isOpen()) {
        m_openError = {OpenError::Reason::AlreadyOpen, QStringLiteral("the port is open already")};
        return false;
    }
    const QString name = deviceName(address.text);
    HANDLE h = CreateFileW(reinterpret_cast<LPCWSTR>(name.utf16()), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                           OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        m_openError = {openReason(error), systemText(error)};
        return false;
    }
    // Only a serial port has line settings to read.
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    if (!GetCommState(h, &dcb)) {
        const DWORD error = GetLastError();
        CloseHandle(h);
        m_openError = {OpenError::Reason::NotASerialPort, systemText(error)};
        return false;
    }
    // A read returns what has come at once; writes have no timeout (the serial control watches for a
    // stall).
    COMMTIMEOUTS timeouts{};
    timeouts.ReadIntervalTimeout = MAXDWORD;
    if (!SetCommTimeouts(h, &timeouts)) {
        const DWORD error = GetLastError();
        CloseHandle(h);
        m_openError = {OpenError::Reason::NotASerialPort, systemText(error)};
        return false;
    }
    m_handle = h;
    // Whatever an earlier program left in the driver's queues is not ours to send or to read.
    PurgeComm(m_handle, PURGE_RXCLEAR | PURGE_TXCLEAR);
    configure(settings);
    m_pollTimer.start();
    return true;
}

bool WinSerialLine::configure(const LineSettings &settings) {
    // Set at the open, where the line settings are in force from the start.
    if (!isOpen() || m_applied == settings)
        return true;
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    GetCommState(m_handle, &dcb);
    dcb.BaudRate = DWORD(settings.baud);
    dcb.ByteSize = BYTE(settings.dataBits);
    dcb.Parity = parityOf(settings.parity);
    dcb.StopBits = stopBitsOf(settings.stopBits);
    const bool xonXoff = settings.handshaking == 1 || settings.handshaking == 3;
    const bool rtsCts = settings.handshaking >= 2;
    dcb.fBinary = TRUE;
    dcb.fParity = settings.parity != 'N';
    dcb.fOutxCtsFlow = rtsCts;
    dcb.fOutxDsrFlow = FALSE;
    dcb.fDtrControl = DTR_CONTROL_ENABLE;
    dcb.fDsrSensitivity = FALSE;
    dcb.fTXContinueOnXoff = TRUE;
    dcb.fOutX = xonXoff;
    dcb.fInX = xonXoff;
    dcb.fErrorChar = FALSE;
    dcb.fNull = FALSE;
    dcb.fRtsControl = rtsCts ? RTS_CONTROL_HANDSHAKE : RTS_CONTROL_ENABLE;
    // A framing or parity error must not stop the line until someone clears it.
    dcb.fAbortOnError = FALSE;
    dcb.XonChar = 0x11;
    dcb.XoffChar = 0x13;
    // A line that refuses a modem-line setting it does not have (a pseudo-terminal under Wine) still
    // carries the characters, as on Linux; what it refused it refuses again.
    SetCommState(m_handle, &dcb);
    m_applied = settings;
    return true;
}

void WinSerialLine::poll() {
    if (!isOpen() || m_failed || m_read.inFlight)
        return;
    DWORD errors = 0;
    COMSTAT status{};
    // Also how a port that went away (an adapter pulled out) shows while nothing is written.
    if (!ClearCommError(m_handle, &errors, &status)) {
        fail(GetLastError());
        return;
    }
    // A full buffer reads nothing more; the driver holds the rest until there is room.
    const DWORD count = DWORD(std::min<qint64>(status.cbInQue, ReadBufferSize - m_input.size()));
    if (count == 0)
        return;
    // Only what has arrived: a read that would have to wait is one Wine never completes.
    m_read.buffer.resize(qsizetype(count));
    if (!ReadFile(m_handle, m_read.buffer.data(), count, nullptr, &m_read.overlapped)) {
        const DWORD error = GetLastError();
        if (error != ERROR_IO_PENDING) {
            fail(error);
            return;
        }
    }
    m_read.inFlight = true;
    readFinished();
}

void WinSerialLine::readFinished() {
    if (!m_read.inFlight)
        return;
    DWORD count = 0;
    if (!GetOverlappedResult(m_handle, &m_read.overlapped, &count, FALSE)) {
        const DWORD error = GetLastError();
        // Still on its way: its event brings it here again.
        if (error == ERROR_IO_INCOMPLETE)
            return;
        m_read.inFlight = false;
        ResetEvent(m_read.overlapped.hEvent);
        fail(error);
        return;
    }
    m_read.inFlight = false;
    ResetEvent(m_read.overlapped.hEvent);
    if (count == 0)
        return;
    m_input.append(m_read.buffer.constData(), qsizetype(count));
    emit readyRead();
}

QByteArray WinSerialLine::read(qint64 maxSize) {
    const qsizetype n = qsizetype(std::min<qint64>(maxSize, m_input.size()));
    const QByteArray bytes = m_input.left(n);
    m_input.remove(0, n);
    return bytes;
}

void WinSerialLine::write(QByteArrayView bytes) {
    m_unflushed.append(bytes.data(), bytes.size());
    if (!m_flushTimer.isActive())
        m_flushTimer.start();
}

void WinSerialLine::flush() {
    m_flushTimer.stop();
    if (m_unflushed.isEmpty() || !isOpen() || m_failed || m_write.inFlight)
        return;
    m_write.buffer = std::exchange(m_unflushed, {});
    if (!WriteFile(m_handle, m_write.buffer.constData(), DWORD(m_write.buffer.size()), nullptr,
                   &m_write.overlapped)) {
        const DWORD error = GetLastError();
        if (error != ERROR_IO_PENDING) {
            // Never handed on: still ours to send again.
            m_unflushed.prepend(std::exchange(m_write.buffer, {}));
            fail(error);
            return;
        }
    }
    m_write.inFlight = true;
    // The driver has them now: the wire model counts them from here.
    emit bytesWritten(m_write.buffer.size());
}

void WinSerialLine::writeFinished() {
    if (!m_write.inFlight)
        return;
    DWORD count = 0;
    const bool done = GetOverlappedResult(m_handle, &m_write.overlapped, &count, FALSE);
    const DWORD error = done ? ERROR_SUCCESS : GetLastError();
    if (!done && error == ERROR_IO_INCOMPLETE)
        return;
    m_write.inFlight = false;
    ResetEvent(m_write.overlapped.hEvent);
    if (!done) {
        fail(error);
        return;
    }
    // Without write timeouts a write that succeeds has written everything. The count is not trusted
    // further: Wine reports 0 for a write done at once while a read is in flight, and sending again
    // would put the bytes on the wire twice.
    Q_UNUSED(count);
    m_write.buffer.clear();
    flush();
}

int WinSerialLine::deviceQueue() {
    if (!isOpen())
        return 0;
    DWORD errors = 0;
    COMSTAT status{};
    if (!ClearCommError(m_handle, &errors, &status))
        return 0;
    return int(std::min<DWORD>(status.cbOutQue, DWORD(INT_MAX)));
}

QByteArray WinSerialLine::takeUnsent() {
    // What never reached the driver; what it held is lost with it.
    m_flushTimer.stop();
    return std::exchange(m_unflushed, {});
}

void WinSerialLine::fail(DWORD error) {
    if (m_failed)
        return;
    m_failed = true;
    m_failureText = deviceGone(error) ? QStringLiteral("the device was disconnected") : systemText(error);
    emit failed();
}

void WinSerialLine::cancelAndWait(Pending &io) {
    if (!io.inFlight)
        return;
    // The OVERLAPPED and the buffer belong to the driver until the operation has ended.
    CancelIoEx(m_handle, &io.overlapped);
    DWORD count = 0;
    GetOverlappedResult(m_handle, &io.overlapped, &count, TRUE);
    io.inFlight = false;
    ResetEvent(io.overlapped.hEvent);
}

void WinSerialLine::close() {
    m_applied.reset();
    if (!m_failed)
        flush();
    m_unflushed.clear();
    m_flushTimer.stop();
    m_pollTimer.stop();
    if (!isOpen())
        return;
    // The last frame may still be on its way to the driver: one short chance to finish, as a close on
    // Linux lets the terminal driver drain.
    if (m_write.inFlight && !m_failed)
        WaitForSingleObject(m_write.overlapped.hEvent, CloseWriteWaitMs);
    cancelAndWait(m_read);
    cancelAndWait(m_write);
    CloseHandle(std::exchange(m_handle, INVALID_HANDLE_VALUE));
    m_input.clear();
}
