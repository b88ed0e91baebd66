#pragma once

#include "failure.h"
#include "ptypair.h"

#include <functional>
#include <optional>

// The failure an action raised, or nothing when it returned normally.
std::optional<Failure> failureOf(const std::function<void()> &action);

// Descriptors this process holds open right now: a probe or a close must leave the count unchanged.
int openFdCount();

// A pseudo-terminal with COM<port> mapped to its slave for the object's lifetime.
struct MappedPty {
    explicit MappedPty(int port = 1);
    PtyPair pty;
    PortMapGuard map;
};
