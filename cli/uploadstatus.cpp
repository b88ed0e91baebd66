/*
 * Sorts failures by their number and turns outcomes into the command's exit status.
 */
#include "uploadstatus.h"

#include <algorithm>

Outcome::Kind failureKind(int number) {
    // Both ends belong to the port: 8000 and 8999 are port failures, 7999 and 9000 file failures.
    return number >= 8000 && number <= 8999 ? Outcome::Kind::PortFailed : Outcome::Kind::FileFailed;
}

int exitStatus(Outcome::Kind kind) {
    switch (kind) {
    case Outcome::Kind::Accepted:
        return 0;
    case Outcome::Kind::Rejected:
        return 1;
    case Outcome::Kind::PortFailed:
        return 3;
    case Outcome::Kind::FileFailed:
        return 4;
    case Outcome::Kind::Interrupted:
        return 130;
    case Outcome::Kind::Running:
        break;
    }
    // An upload that never ended has not shown anything accepted.
    return 3;
}

int exitStatus(const QList<Outcome::Kind> &kinds) {
    int status = 0;
    for (const Outcome::Kind kind : kinds)
        status = std::max(status, exitStatus(kind));
    // Accepted, Rejected and FileFailed together give max(0, 1, 4) = 4; an empty list gives 0.
    return status;
}
