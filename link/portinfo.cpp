/*
 * Turns a device path into one line an operator can recognise, such as a name, a product and a
 * serial number. Paths are first resolved to the real device, so a link and its target give the
 * same answer. details() then matches that device against what the platform reports: sysfs, read
 * at each call, on Linux, or the list the constructor stored in m_ports elsewhere. describe()
 * hands the result to text(), which joins the parts that are known. A lookup that fails leaves
 * fields empty rather than reporting an error.
 */
#include "portinfo.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringList>

#ifdef Q_OS_WIN
#include <windows.h>
// After windows.h, which it needs.
#include <setupapi.h>
#endif

namespace {

// A device under /dev by its name there ("ttyUSB0", "pts/3"); anything else by its whole path.
QString deviceName(const QString &path) {
    const QString dev = QStringLiteral("/dev/");
    return path.startsWith(dev) ? path.mid(dev.size()) : path;
}

// canonicalFilePath() is empty for a path that does not exist; the path is then kept as given, so
// an unplugged device still has a name.
QString resolved(const QString &path) {
#ifdef Q_OS_WIN
    // "COM5" is a device name, not a file in the current folder.
    return path;
#else
    const QString canonical = QFileInfo(path).canonicalFilePath();
    return canonical.isEmpty() ? path : canonical;
#endif
}

#ifdef Q_OS_WIN
QString deviceProperty(HDEVINFO set, SP_DEVINFO_DATA *device, DWORD property) {
    // The size passed below is one character short of the zeroed buffer, so the text stays
    // terminated even if the registry value is not.
    wchar_t text[512] = {};
    if (!SetupDiGetDeviceRegistryPropertyW(set, device, property, nullptr, reinterpret_cast<BYTE *>(text),
                                           sizeof text - sizeof(wchar_t), nullptr))
        return {};
    return QString::fromWCharArray(text).trimmed();
}

// The COM ports Plug and Play knows, with their description and maker; a USB adapter's instance id
// (USB\VID_0403&PID_6001\A50285BI) ends in its serial number.
QList<PortInfo::Details> windowsPorts() {
    // GUID_DEVINTERFACE_COMPORT
    static const GUID comPorts = {
        0x86E0D1E0, 0x8089, 0x11D0, {0x9C, 0xE4, 0x08, 0x00, 0x3E, 0x30, 0x1F, 0x73}};
    QList<PortInfo::Details> ports;
    HDEVINFO set = SetupDiGetClassDevsW(&comPorts, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    if (set == INVALID_HANDLE_VALUE)
        return ports;
    SP_DEVINFO_DATA device{};
    // SetupDiEnumDeviceInfo fails unless cbSize is set beforehand.
    device.cbSize = sizeof device;
    for (DWORD i = 0; SetupDiEnumDeviceInfo(set, i, &device); ++i) {
        HKEY key = SetupDiOpenDevRegKey(set, &device, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_READ);
        if (key == INVALID_HANDLE_VALUE)
            continue;
        wchar_t name[64] = {};
        // In bytes, 126 of the 128, which keeps a final zero. A longer value makes the query fail,
        // and the device is skipped.
        DWORD size = sizeof name - sizeof(wchar_t);
        DWORD type = 0;
        const bool named = RegQueryValueExW(key, L"PortName", nullptr, &type, reinterpret_cast<BYTE *>(name),
                                            &size) == ERROR_SUCCESS &&
                           type == REG_SZ;
        // Closed before the check, so that skipping an unnamed device does not leak the key.
        RegCloseKey(key);
        if (!named)
            continue;
        PortInfo::Details details{QString::fromWCharArray(name).trimmed(),
                                  deviceProperty(set, &device, SPDRP_MFG),
                                  deviceProperty(set, &device, SPDRP_DEVICEDESC),
                                  {}};
        wchar_t instance[512] = {};
        if (SetupDiGetDeviceInstanceIdW(set, &device, instance, 511, nullptr)) {
            const QString id = QString::fromWCharArray(instance);
            // An ampersand in the last part marks an id Windows made up for a device without a
            // serial number: "USB\VID_1234&PID_5678\5&1A2B&0&2" gives "5&1A2B&0&2", and
            // serialNumber stays empty.
            const QString last = id.section(QLatin1Char('\\'), -1);
            if (id.startsWith(QLatin1String("USB\\"), Qt::CaseInsensitive) &&
                !last.contains(QLatin1Char('&')))
                details.serialNumber = last;
        }
        ports << details;
    }
    SetupDiDestroyDeviceInfoList(set);
    return ports;
}
#endif

#ifdef Q_OS_LINUX
// A sysfs attribute's one line.
QString attribute(const QDir &dir, const char *name) {
    QFile file(dir.filePath(QLatin1String(name)));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(file.read(256)).trimmed();
}
#endif

} // namespace

// The root is resolved because details() compares it, as a prefix, with canonical paths; a root
// reached through a link would never match.
PortInfo::PortInfo(const QString &sysfs) : m_sysfs(resolved(sysfs)) {
#ifdef Q_OS_WIN
    m_ports = windowsPorts();
#elif !defined(Q_OS_LINUX)
    m_ports = QSerialPortInfo::availablePorts();
#endif
}

QString PortInfo::describe(const QString &devicePath) const {
    const Details found = details(devicePath);
    // text() takes the product before the manufacturer, the reverse of their order in Details.
    return text(found.name, found.product, found.manufacturer, found.serialNumber);
}

PortInfo::Details PortInfo::details(const QString &devicePath) const {
    const QString device = resolved(devicePath);
#ifdef Q_OS_LINUX
    // The terminal's device in sysfs, then up to the USB device it belongs to, which names its maker,
    // product and serial number. A built-in port or a pseudo-terminal has none of that.
    const QString tty = QFileInfo(device).fileName();
    // For "/dev/pts/3" tty is "3", which has no such entry in sysfs, so node is empty and the
    // result is just "pts/3".
    const QString node = QFileInfo(m_sysfs + QStringLiteral("/class/tty/") + tty + QStringLiteral("/device"))
                             .canonicalFilePath();
    if (tty.isEmpty() || node.isEmpty())
        return {deviceName(device), {}, {}, {}};
    // Climbs from the device towards the sysfs root, which is itself excluded. The nearest
    // directory with idVendor wins, so an adapter is not mistaken for the hub above it.
    for (QDir dir(node); dir.path().startsWith(m_sysfs) && dir.path().size() > m_sysfs.size(); dir.cdUp()) {
        if (dir.exists(QStringLiteral("idVendor")))
            return {deviceName(device), attribute(dir, "manufacturer"), attribute(dir, "product"),
                    attribute(dir, "serial")};
        // With an empty m_sysfs the loop condition holds even at "/", where cdUp() can go no
        // higher; this ends the walk.
        if (dir.isRoot())
            break;
    }
    return {deviceName(device), {}, {}, {}};
#elif defined(Q_OS_WIN)
    // A port named as CreateFile opens it (\\.\COM12) is the port COM12.
    const QString name = device.startsWith(QLatin1String("\\\\.\\")) ? device.mid(4) : device;
    for (const Details &port : m_ports) {
        if (port.name.compare(name, Qt::CaseInsensitive) == 0)
            return {name, port.manufacturer, port.product, port.serialNumber};
    }
    return {name, {}, {}, {}};
#else
    // Both sides are resolved, so a link on either still matches.
    for (const QSerialPortInfo &port : m_ports) {
        if (resolved(port.systemLocation()) == device)
            return {deviceName(device), port.manufacturer().trimmed(), port.description().trimmed(),
                    port.serialNumber().trimmed()};
    }
    return {deviceName(device), {}, {}, {}};
#endif
}

QString PortInfo::text(const QString &name, const QString &description, const QString &manufacturer,
                       const QString &serialNumber) {
    QStringList parts{name};
    // A description of spaces alone counts as missing: "ttyUSB0", " ", "Acme", "A1" gives "ttyUSB0
    // · Acme · S/N A1".
    const QString what = description.trimmed().isEmpty() ? manufacturer.trimmed() : description.trimmed();
    if (!what.isEmpty())
        parts << what;
    if (!serialNumber.trimmed().isEmpty())
        parts << QStringLiteral("S/N ") + serialNumber.trimmed();
    return parts.join(QStringLiteral(" \u00B7 "));
}
