// The echo judge against a plain search of everything sent: what a line gives back, damaged in any way
// the input says, read any time later. The judge sees an echo exactly when the search does (while the echo
// lags by less than the bytes it keeps), and on such a line no copy of the program's own frames is ever
// taken for an accepting answer.
//
// Input: two bytes of lag, one byte of file length, the file's bytes, then what the line does with each
// byte sent, in turn: 0 lose it, 1 give it back, 2 give it back changed (by the next input byte), 3 give
// it back with the next input byte after it. Bytes sent past the input's end are lost.

#include "commandframes.h"
#include "fuzzcheck.h"
#include "oracles.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 3)
        return 0;
    const auto *bytes = reinterpret_cast<const char *>(data);
    qsizetype at = 0;
    Oracles::EchoCase c;
    c.lag = ((qsizetype(data[0]) << 8) | data[1]) % (2 * EchoJudge::Window);
    const qsizetype length = data[2];
    at = 3;
    c.data = QByteArray(bytes + at, std::min<qsizetype>(length, qsizetype(size) - at));
    at += c.data.size();
    const QByteArray sent = Oracles::sentBy(c.data);
    for (const char byte : sent) {
        const int what = at < qsizetype(size) ? data[at++] % 4 : 0;
        const char other = at < qsizetype(size) ? bytes[at] : '\0';
        switch (what) {
        case 0:
            c.back << QByteArray();
            break;
        case 1:
            c.back << QByteArray(1, byte);
            break;
        case 2:
            ++at;
            c.back << QByteArray(1, char(byte ^ (other ? other : 1)));
            break;
        default:
            ++at;
            c.back << QByteArray(1, byte) + other;
            break;
        }
    }

    const Oracles::Played played = Oracles::play(c);
    const bool shown = Oracles::showsEcho(sent, played);
    // Never an echo the search does not find; every one it finds, while the echo is within reach.
    FUZZ_CHECK(!played.echoes || shown);
    if (c.lag + EchoJudge::RunLength <= EchoJudge::Window)
        FUZZ_CHECK(played.echoes == shown);
    // On a line that gives back what it is sent, the reply named is never one of the program's frames,
    // and an accepting one is not either.
    if (played.echoes)
        FUZZ_CHECK(played.reply.isEmpty() || !isOwnFrameText(played.reply));
    if (played.verdict == ReplyVerdict::Accepted) {
        FUZZ_CHECK(played.reply.startsWith(QLatin1Char('V')));
        FUZZ_CHECK(!shown || !isOwnFrameText(played.reply));
    }
    return 0;
}
