/*
 * Plays the receiving end of an upload and reports its timing. feed sends each byte through
 * takeByte, which collects it into an STX to EOT frame or passes it to takeOutsideFrame. A P frame
 * opens the data stage, in which bytes outside frames are stored; the next complete frame closes
 * it, and a V frame has the stored text checked and answered. Times are the caller's milliseconds,
 * and the bytes of one feed call share one time.
 */
#include "instrumentsession.h"

#include "hexcheck.h"

namespace {

constexpr char Stx = 0x02;
constexpr char Eot = 0x04;

const QByteArray acceptance = QByteArrayLiteral("V1.0");

// Frame payloads as people read them: control characters spelled out.
QString printable(const QByteArray &bytes) {
    QString text;
    for (const char c : bytes) {
        if (c >= ' ' && c < 0x7F)
            text += QLatin1Char(c);
        else
            text += QStringLiteral("\\x%1").arg(quint8(c), 2, 16, QLatin1Char('0'));
    }
    return text;
}

QByteArray frame(const QByteArray &payload) {
    return Stx + payload + Eot;
}

} // namespace

InstrumentSession::InstrumentSession(Answer answer) : m_answer(answer) {}

QStringList InstrumentSession::portOpened(qint64 atMs) {
    m_portOpen = true;
    m_openedAt = atMs;
    return {QStringLiteral("open at %1ms").arg(atMs)};
}

QStringList InstrumentSession::portClosed(qint64 atMs) {
    m_portOpen = false;
    return {QStringLiteral("close at %1ms").arg(atMs)};
}

InstrumentSession::Output InstrumentSession::feed(const QByteArray &bytes, qint64 atMs) {
    Output out;
    for (const char byte : bytes)
        takeByte(out, byte, atMs);
    return out;
}

void InstrumentSession::takeByte(Output &out, char byte, qint64 atMs) {
    // Clearing waits for the next byte, so a finished upload, its V frame included, stays in
    // m_received until then.
    if (m_uploadJustEnded) {
        m_received.clear();
        m_uploadJustEnded = false;
    }
    m_received.append(byte);

    // Tested first, so an STX inside a frame starts a new one and the part already collected is
    // dropped.
    if (byte == Stx) {
        if (m_inFrame)
            out.events << QStringLiteral("frame %1 cut short by STX").arg(printable(m_frame));
        m_inFrame = true;
        m_frame.clear();
        m_frameStartedAt = atMs;
        return;
    }
    // Outside a frame an EOT is an ordinary byte, so this comes before the EOT test.
    if (!m_inFrame) {
        takeOutsideFrame(out, byte, atMs);
        return;
    }
    if (byte == Eot) {
        m_inFrame = false;
        frameComplete(out);
        return;
    }
    m_frame.append(byte);
    if (m_frame.size() > MaxFramePayload) {
        // An STX inside the file text, not a frame: the bytes count as what they were sent among.
        out.events << QStringLiteral("STX without EOT at %1ms").arg(m_frameStartedAt);
        m_inFrame = false;
        // m_frame does not hold its STX, so it is put back in front. The replay bypasses takeByte,
        // which would append the bytes to m_received a second time and take the STX for a new
        // frame.
        const QByteArray taken = Stx + m_frame;
        for (const char c : taken)
            takeOutsideFrame(out, c, atMs);
    }
}

void InstrumentSession::takeOutsideFrame(Output &out, char byte, qint64 atMs) {
    if (m_stage != Stage::Data) {
        ++m_stray;
        return;
    }
    if (m_firstDataAt < 0) {
        m_firstDataAt = atMs;
        out.events << QStringLiteral("wait P->data %1ms").arg(atMs - m_pFrameAt);
    } else {
        m_largestGap = qMax(m_largestGap, atMs - m_lastDataAt);
    }
    m_lastDataAt = atMs;
    m_data.append(byte);
}

void InstrumentSession::frameComplete(Output &out) {
    const QString text = printable(m_frame);
    if (m_stray > 0) {
        out.events << QStringLiteral("stray %1 bytes before frame %2").arg(m_stray).arg(text);
        m_stray = 0;
    }
    // Any complete frame ends the data, whatever its letter. This must run before the switch,
    // where a P clears the data and times that the summary needs.
    if (m_stage == Stage::Data)
        endOfData(out, text);
    out.events << QStringLiteral("frame %1 at %2ms").arg(text).arg(m_frameStartedAt);

    switch (m_frame.isEmpty() ? '\0' : m_frame.at(0)) {
    case 'P':
        if (m_openedAt >= 0)
            out.events << QStringLiteral("wait open->P %1ms").arg(m_frameStartedAt - m_openedAt);
        // One open is the start of one upload only.
        m_openedAt = -1;
        m_stage = Stage::Data;
        m_pFrameAt = m_frameStartedAt;
        m_data.clear();
        m_firstDataAt = m_lastDataAt = -1;
        m_largestGap = 0;
        break;
    case 'V':
        answerV(out);
        m_stage = Stage::WaitingForP;
        // After this, a second V without a new P checks empty text and reports "no records".
        m_data.clear();
        ++m_uploadsEnded;
        m_uploadJustEnded = true;
        out.uploadEnded = true;
        break;
    default:
        break;
    }
}

void InstrumentSession::endOfData(Output &out, const QString &frame) {
    m_stage = Stage::Verifying;
    const QString command = frame.left(1);
    if (m_data.isEmpty()) {
        out.events << QStringLiteral("data 0 bytes");
        out.events << QStringLiteral("wait P->%1 %2ms").arg(command).arg(m_frameStartedAt - m_pFrameAt);
        return;
    }
    const qint64 span = m_lastDataAt - m_firstDataAt;
    QString summary = QStringLiteral("data %1 bytes in %2ms, largest gap %3ms")
                          .arg(m_data.size())
                          .arg(span)
                          .arg(m_largestGap);
    // The first byte only starts the clock, so it is left out of the rate: 961 bytes in 1000 ms
    // give 960 B/s. A span of 0, as when all data came in one feed call, gives no rate.
    if (span > 0)
        summary +=
            QStringLiteral(", %1 B/s").arg(qRound64(double(m_data.size() - 1) * 1000.0 / double(span)));
    out.events << summary;
    out.events << QStringLiteral("wait data->%1 %2ms").arg(command).arg(m_frameStartedAt - m_lastDataAt);
}

void InstrumentSession::answerV(Output &out) {
    // The check runs for every Answer setting, so its result is reported even when the reply does
    // not depend on it.
    const HexCheckResult hex = checkIntelHex(m_data);
    if (hex.ok) {
        QString line = QStringLiteral("hex ok %1 records").arg(hex.records);
        if (hex.lineEndCharacters > 0)
            line += QStringLiteral(", %1 line-end characters between them").arg(hex.lineEndCharacters);
        out.events << line;
    } else {
        out.events << QStringLiteral("hex bad: %1").arg(hex.problem);
    }

    switch (m_answer) {
    case Answer::CheckHex:
        // The text is cut before framing, so a long problem message cannot push out the closing
        // EOT.
        out.reply = frame(hex.ok ? acceptance : ("E " + hex.problem.toLatin1()).left(MaxReplyLength));
        break;
    case Answer::Accept:
        out.reply = frame(acceptance);
        break;
    case Answer::Reject:
        out.reply = frame(QByteArrayLiteral("E rejected"));
        break;
    case Answer::Silent:
        out.events << QStringLiteral("no reply (silent)");
        break;
    }
}
