#pragma once

#include <QString>
#include <exception>

// A run-time failure as the operator sees it: a number and a sentence.
// Every layer throws this one type; handlers turn it into a message box.
class Failure : public std::exception {
public:
    // Numbers shared across the program.
    enum : int {
        Overflow = 6,
        ReadPastEnd = 62,
        InvalidPropertyValue = 380,
        InvalidPort = 8002,
        PortAlreadyOpen = 8005,
        PortAccessDenied = 8010,
        NotASerialDevice = 8011,
        OutOfDescriptors = 8012,
        PortNotOpen = 8018,
        DeviceError = 8020,
        WriteTimeout = 8021,
        OutputBufferFull = 8022,
        // A device server on the network could not be reached, or would not set the line.
        HostNotFound = 8031,
        ConnectionRefused = 8032,
        NoAnswer = 8033,
        ServerClosed = 8034,
        SettingsRefused = 8035,
        SettingsNotConfirmed = 8036,
    };

    // `advice`: what the operator can do about it, said after the box's own text, never inside its
    // sentence.
    Failure(int number, QString description, QString advice = {});

    int number() const { return m_number; }
    // The description, then " Error number is: " and the number: how every box and message that shows
    // a failure ends.
    QString withNumber() const;
    const QString &description() const { return m_description; }
    const QString &advice() const { return m_advice; }
    const char *what() const noexcept override { return m_what.constData(); }

private:
    int m_number;
    QString m_description;
    QString m_advice;
    QByteArray m_what;
};

// 16-bit guard: values beyond the signed 16-bit range raise failure 6 instead of wrapping.
qint16 checkedInt16(qint64 value);
