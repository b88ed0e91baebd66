#pragma once

#include "failure.h"
#include "ptypair.h"

#include <QByteArray>
#include <functional>
#include <optional>

// The failure an action raised, or nothing when it returned normally.
std::optional<Failure> failureOf(const std::function<void()> &action);

class MSComm;

// Sends `bytes` through Output one character at a time, as the upload does: while the output queue has
// room, and again each time the control says it has some. Lets events through until all are sent, an
// Output fails (that failure is returned) or timeoutMs passes (a failure numbered 0).
std::optional<Failure> streamThrough(MSComm &comm, const QByteArray &bytes, int timeoutMs,
                                     const std::function<void()> &afterEach = {});

// Descriptors this process holds open right now: a probe or a close must leave the count unchanged.
int openFdCount();

// A pseudo-terminal with COM<port> mapped to its slave for the object's lifetime.
struct MappedPty {
    explicit MappedPty(int port = 1);
    PtyPair pty;
    PortMapGuard map;
};
