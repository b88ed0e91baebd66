#pragma once

#include <QString>

// A port as the operator names it: a COM number, which the port map turns into an address when the
// port is opened, or an address given as it is (a device path on the command line), which needs no
// number at all.
struct Port {
    qint16 number = 0; // COMn; 0 for a port named by its address
    QString address;   // only for a port named by its address

    static Port com(qint16 n) { return {n, {}}; }
    static Port at(const QString &address) { return {0, address}; }

    bool byNumber() const { return address.isEmpty(); }
    // "COM3", or the address.
    QString name() const;
    // The address the port leads to now: the map's for a number (empty when unmapped).
    QString resolvedAddress() const;
    // For messages: "COM3 (/dev/ttyUSB0)", or the address alone.
    QString describe(const QString &resolved) const;
    // Which instrument it is, as the operator tells them apart: "COM3 · ttyUSB0",
    // "COM7 · rfc2217 lab-ds1:4001"; a port named by its address by that alone.
    QString label(const QString &resolved) const;
};
