// The settings file and CORVANE_PORT_MAP as the port map reads them, whatever they hold: never a port at
// an address that was not written there, no port beside an error, and the built-in table (no port and no
// error) exactly for the files whose every line is understood and that have no [ports] group.

#include "fuzzcheck.h"
#include "oracles.h"
#include "portmap.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const QByteArray bytes(reinterpret_cast<const char *>(data), qsizetype(size));
    const QString path = QStringLiteral("/fuzz/corvane.ini");

    const PortMap::Map file = PortMap::parseSettings(bytes, path);
    if (file.error) {
        FUZZ_CHECK(file.table.isEmpty());
        FUZZ_CHECK(file.error->where == path);
        FUZZ_CHECK(file.error->line >= 0 && file.error->line <= bytes.count('\n') + bytes.count('\r') + 1);
    }
    for (const QString &address : file.table)
        FUZZ_CHECK(!address.isEmpty() && bytes.contains(address.toUtf8()));
    FUZZ_CHECK((file.table.isEmpty() && !file.error) == Oracles::allowsBuiltInTable(bytes));

    const QString value = QString::fromUtf8(bytes);
    const PortMap::Map variable = PortMap::parse(value);
    for (const QString &address : variable.table)
        FUZZ_CHECK(!address.isEmpty() && value.contains(address));
    if (variable.table.isEmpty() && !value.trimmed().isEmpty())
        FUZZ_CHECK(variable.error.has_value());
    if (variable.error)
        FUZZ_CHECK(variable.table.isEmpty());
    return 0;
}
