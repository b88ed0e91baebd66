#pragma once

#include <QList>
#include <QString>

#if !defined(Q_OS_LINUX) && !defined(Q_OS_WIN)
#include <QSerialPortInfo>
#endif

// What an operator can tell a serial device by: its name and, for an adapter, what the system says it
// is. On Linux each device is looked up by itself in sysfs (a few files), never through the system's
// whole list of terminals, which costs thousands of system calls; on Windows the list of COM ports is
// taken once when made. Looking opens no device.
class PortInfo {
public:
    // `sysfs` is where the kernel's device tree is mounted; tests put a tree of their own there.
    explicit PortInfo(const QString &sysfs = QStringLiteral("/sys"));

    // For example "ttyUSB0 · FT232R USB UART · S/N A50285BI". A link (/dev/serial/by-id/...) is
    // described as the device it points to; a device the system says nothing about (a pseudo-terminal)
    // by its name alone.
    QString describe(const QString &devicePath) const;

    // What the system says of the device a path leads to; a device it does not list has only its name.
    struct Details {
        QString name;
        QString manufacturer;
        QString product;
        QString serialNumber;
    };
    Details details(const QString &devicePath) const;

    // The name, then the description (the manufacturer when there is none) and the serial number, as far
    // as they are known.
    static QString text(const QString &name, const QString &description, const QString &manufacturer,
                        const QString &serialNumber);

private:
    QString m_sysfs;
#ifdef Q_OS_WIN
    // The system's COM ports, by name ("COM5"), with what Plug and Play says of each.
    QList<Details> m_ports;
#elif !defined(Q_OS_LINUX)
    QList<QSerialPortInfo> m_ports;
#endif
};
