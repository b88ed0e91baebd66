#pragma once

#include "linesettings.h"
#include "telnetcodec.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <bitset>

// The client's side of one RFC 2217 connection, as bytes in and bytes out, with no socket and no clock,
// so every exchange can be played from a table.
//
// It asks for BINARY both ways and for the COM port option; once the server agrees to the option it
// asks for the line settings, and the line is ready when the server has confirmed every one with the
// value asked for (the server answers each SET command with the command + 100 and the value in force).
// Anything else the server says (modem and line state notices, options we did not ask for) is
// answered or ignored here and never reaches the data.
class Rfc2217Session {
public:
    enum class State { Negotiating, Ready, Failed };

    // COM-PORT-OPTION commands, client to server; the server answers with + ServerOffset.
    enum ComPortCommand : quint8 {
        Signature = 0,
        SetBaudRate = 1,
        SetDataSize = 2,
        SetParity = 3,
        SetStopSize = 4,
        SetControl = 5,
        NotifyLineState = 6,
        NotifyModemState = 7,
        FlowControlSuspend = 8,
        FlowControlResume = 9,
    };
    static constexpr quint8 ServerOffset = 100;

    // `server` names the server where a failure suggests another address, e.g. "192.0.2.7:4001".
    Rfc2217Session(const LineSettings &settings, const QString &server);

    // The opening requests, sent as soon as the connection is up.
    QByteArray start();
    // Takes bytes from the server. Appends its data to `data`; returns what must be sent back.
    QByteArray receive(QByteArrayView bytes, QByteArray &data);
    // Data for the server, escaped for the Telnet stream.
    QByteArray encode(QByteArrayView data) const { return TelnetCodec::encode(data, m_binarySend); }

    State state() const { return m_state; }
    // What the server did, for a failed negotiation or one that never finished: a clause such as "it set
    // the baud rate to 115200 instead of 9600", which the failure table puts into its sentence.
    QString failureText() const { return m_failureText; }
    QString timeoutText(int ms) const;
    // Requests for other settings on a ready line; empty before.
    QByteArray changeSettings(const LineSettings &settings);
    // The server asked us to stop sending for a while (FLOWCONTROL-SUSPEND) because it cannot keep up.
    bool outputSuspended() const { return m_suspended; }

private:
    enum class Side { No, Asked, Yes };

    QByteArray handle(const TelnetCodec::Command &command);
    QByteArray handleComPort(const QByteArray &payload);
    QByteArray settingsRequests();
    QByteArray expectedValue(quint8 command) const;
    static QString settingName(quint8 command);
    QString valueText(quint8 command, const QByteArray &value) const;
    void fail(const QString &text);

    LineSettings m_settings;
    QString m_server;
    TelnetCodec m_codec;
    State m_state = State::Negotiating;
    QString m_failureText;

    // RFC 1143's states, reduced to what a client that asks once needs: we never ask twice, and we
    // answer a request only when it changes our state, so the two sides cannot loop. A server that breaks
    // the rules could still bounce each refusal back as a new request: an option refused once, by us or
    // by the server turning it off, is never answered again, so each option gets a few answers at most.
    std::bitset<256> m_refusedHere;  // options we will not do
    std::bitset<256> m_refusedThere; // options we do not let the server do
    Side m_comPort = Side::No;       // our WILL COM-PORT-OPTION
    Side m_binaryOut = Side::No;     // our WILL BINARY
    Side m_binaryIn = Side::No;      // the server's WILL BINARY (our DO)
    bool m_binarySend = false;
    bool m_suspended = false;
    // SET commands sent whose confirmation has not come yet.
    QList<quint8> m_unconfirmed;
};
