/*
 * Turns line addresses into comparable "host:port" texts. Each distinct host name gets its own
 * detached thread, which stores its result in a shared, mutex-guarded record; the caller waits
 * until the threads are done or the timeout ends, then builds one list per address, in the order
 * given. Numeric hosts skip the lookup.
 */
#include "networkendpoints.h"

#include <QHash>
#include <QHostAddress>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#ifdef Q_OS_WIN
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netdb.h>
#include <sys/socket.h>
#endif

namespace {

// One address as text, an IPv4 address in IPv6 form as the IPv4 address it is.
QString addressText(const QHostAddress &address) {
    bool isIpv4 = false;
    const quint32 ipv4 = address.toIPv4Address(&isIpv4);
    return isIpv4 ? QHostAddress(ipv4).toString() : address.toString();
}

QString endpoint(const QString &address, quint16 port) {
    // An IPv6 address has colons of its own; the brackets keep the port distinct.
    return (address.contains(QLatin1Char(':')) ? QLatin1Char('[') + address + QLatin1Char(']') : address) +
           QLatin1Char(':') + QString::number(port);
}

// The lookups running at once. Shared with the threads, which may outlive the wait: a name server that
// does not answer keeps its thread until the system gives up, not the command.
struct Lookups {
    // Guards found and waiting.
    std::mutex mutex;
    std::condition_variable done;
    QHash<QString, QStringList> found;
    int waiting = 0;
};

} // namespace

namespace NetworkEndpoints {

QStringList systemLookup(const QString &host) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Naming one socket type keeps getaddrinfo from listing an address once per type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *list = nullptr;
    QStringList addresses;
    if (::getaddrinfo(host.toUtf8().constData(), nullptr, &hints, &list) != 0)
        return addresses;
    for (const addrinfo *entry = list; entry; entry = entry->ai_next) {
        const QString text = addressText(QHostAddress(entry->ai_addr));
        if (!text.isEmpty() && !addresses.contains(text))
            addresses << text;
    }
    ::freeaddrinfo(list);
    return addresses;
}

QList<QStringList> reached(const QList<LineAddress> &addresses, int timeoutMs, const Lookup &lookup) {
    auto lookups = std::make_shared<Lookups>();
    QStringList names;
    for (const LineAddress &address : addresses) {
        // Addresses that differ only in port share one lookup.
        if (address.isNetwork() && QHostAddress(address.host).isNull() && !names.contains(address.host))
            names << address.host;
    }
    {
        // Held while the threads start: one that finishes early blocks here until wait_for
        // releases the mutex, so its decrement cannot come before its increment below.
        std::unique_lock<std::mutex> lock(lookups->mutex);
        for (const QString &name : std::as_const(names)) {
            try {
                // Everything is captured by value, because a detached thread may run on after this
                // call has returned.
                std::thread([lookups, name, lookup] {
                    const QStringList found = lookup(name);
                    const std::lock_guard<std::mutex> lock(lookups->mutex);
                    lookups->found.insert(name, found);
                    --lookups->waiting;
                    lookups->done.notify_all();
                }).detach();
                ++lookups->waiting;
            } catch (const std::system_error &) {
                // No thread to be had: the name stands for itself.
            }
        }
        // With no names to look up, waiting is 0 and this returns at once.
        lookups->done.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                               [&] { return lookups->waiting == 0; });
    }

    // Locked again because a lookup that missed the timeout may still insert its result during the
    // reading.
    const std::lock_guard<std::mutex> lock(lookups->mutex);
    QList<QStringList> result;
    for (const LineAddress &address : addresses) {
        QStringList endpoints;
        if (address.isNetwork()) {
            const QHostAddress numeric(address.host);
            const QStringList hosts =
                !numeric.isNull() ? QStringList{addressText(numeric)} : lookups->found.value(address.host);
            for (const QString &host : hosts)
                endpoints << endpoint(host, address.port);
            // Lower case makes LAB-DS1 and lab-ds1 equal when neither was resolved.
            if (endpoints.isEmpty())
                endpoints << endpoint(address.host.toLower(), address.port);
        }
        result << endpoints;
    }
    return result;
}

} // namespace NetworkEndpoints
