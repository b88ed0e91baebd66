#pragma once

#include <QString>

// The conventional lock file of a serial device, "LCK.." and the device's name under /dev with each "/"
// as "_", in the first of the usual lock folders this user can write (the folder Qt's serial port and
// the UUCP programs pick as well). It holds the owner's process id, name and host, one a line, as Qt's
// lock files do, and is written once: not forced to disk, which on a disk costs milliseconds a port,
// seconds for a thousand. A lock of its own (flock) on the open file keeps other programs from taking
// it for stale while it is held, and goes with the process however it ends.
class DeviceLock {
public:
    enum class Result {
        Locked,
        Held,             // another program (or another port of this one) holds the device
        OutOfDescriptors, // errno says which
        Failed,           // no lock folder can be written, or the file cannot be made
    };

    DeviceLock() = default;
    ~DeviceLock();
    DeviceLock(const DeviceLock &) = delete;
    DeviceLock &operator=(const DeviceLock &) = delete;

    // `device` is the device's canonical path.
    Result lock(const QString &device);
    void unlock();
    bool isLocked() const { return m_fd >= 0; }
    // The file, once locked (or last tried).
    const QString &path() const { return m_path; }
    // Why the last lock failed, in the C library's words, for Failed and OutOfDescriptors.
    int error() const { return m_error; }

    // The lock file's name for a device path, and the folder it goes in for this user.
    static QString fileName(const QString &device);
    static QString folder(const QString &fileName);

private:
    Result tryCreate();
    bool staleRemoved();

    int m_fd = -1;
    int m_error = 0;
    QString m_path;
};
