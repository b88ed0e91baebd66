// A Telnet server's bytes, whatever they are, through the decoder and the RFC 2217 session, whole and cut
// into pieces where the input says: the same commands, the same answers and the same state either way; no
// more data than bytes; answers in proportion to the commands; a line ready only once the server agreed
// to the option and confirmed 9600 8N1 without flow control; a failed or ready session stays so; and what
// the program sends decodes back to itself.
//
// Input: one byte for where to cut, then the server's bytes.

#include "fuzzcheck.h"
#include "linesettings.h"
#include "rfc2217session.h"
#include "telnetcodec.h"

#include <cstddef>
#include <cstdint>

namespace {

// The input cut into pieces 1 to 16 bytes long, by a pattern the first byte picks.
QList<QByteArrayView> pieces(QByteArrayView bytes, quint8 pattern) {
    QList<QByteArrayView> out;
    quint32 state = pattern | 0x100u;
    while (!bytes.isEmpty()) {
        state = state * 1103515245u + 12345u;
        const qsizetype length = std::min<qsizetype>(bytes.size(), 1 + (state >> 16) % 16);
        out << bytes.first(length);
        bytes = bytes.sliced(length);
    }
    return out;
}

// What the session must have seen to call the line ready: DO COM-PORT-OPTION and each setting confirmed.
bool confirmedEverySetting(const QList<TelnetCodec::Command> &commands, const QByteArray &requests) {
    bool agreed = false;
    for (const TelnetCodec::Command &command : commands)
        agreed = agreed || (command.verb == Telnet::Do && command.option == Telnet::ComPort);
    if (!agreed)
        return false;
    // The requests the session sends, each answered with its command + 100 and the same value.
    TelnetCodec codec;
    QByteArray ignored;
    QList<TelnetCodec::Command> asked;
    codec.decode(requests, ignored, asked);
    int settings = 0;
    for (const TelnetCodec::Command &request : std::as_const(asked)) {
        if (request.verb != Telnet::Sb || request.option != Telnet::ComPort || request.payload.isEmpty())
            continue;
        ++settings;
        QByteArray answer = request.payload;
        answer[0] = char(quint8(answer[0]) + Rfc2217Session::ServerOffset);
        bool found = false;
        for (const TelnetCodec::Command &command : commands)
            found = found || (command.verb == Telnet::Sb && command.option == Telnet::ComPort &&
                              command.payload == answer);
        if (!found)
            return false;
    }
    return settings == 5;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1)
        return 0;
    const QByteArrayView input(reinterpret_cast<const char *>(data + 1), qsizetype(size - 1));
    const QList<QByteArrayView> cut = pieces(input, data[0]);

    // The decoder alone, in either mode: the same whole or in pieces.
    for (const bool binary : {false, true}) {
        TelnetCodec whole;
        whole.setBinaryReceive(binary);
        QByteArray wholeData;
        QList<TelnetCodec::Command> wholeCommands;
        whole.decode(input, wholeData, wholeCommands);
        TelnetCodec inPieces;
        inPieces.setBinaryReceive(binary);
        QByteArray piecesData;
        QList<TelnetCodec::Command> piecesCommands;
        for (const QByteArrayView piece : cut)
            inPieces.decode(piece, piecesData, piecesCommands);
        FUZZ_CHECK(wholeData == piecesData);
        FUZZ_CHECK(wholeCommands == piecesCommands);
        FUZZ_CHECK(wholeData.size() <= input.size());
        for (const TelnetCodec::Command &command : std::as_const(wholeCommands))
            FUZZ_CHECK(command.payload.size() <= TelnetCodec::MaxSubnegotiation);

        // What the program sends decodes back to itself.
        TelnetCodec back;
        back.setBinaryReceive(binary);
        QByteArray backData;
        QList<TelnetCodec::Command> backCommands;
        back.decode(TelnetCodec::encode(input, binary), backData, backCommands);
        FUZZ_CHECK(backData == input.toByteArray());
        FUZZ_CHECK(backCommands.isEmpty());
    }

    // The session, whole and in pieces.
    LineSettings settings;
    TelnetCodec plainCodec;
    QByteArray plainData;
    QList<TelnetCodec::Command> commands;
    plainCodec.decode(input, plainData, commands);

    Rfc2217Session whole(settings, QStringLiteral("fuzz:4001"));
    const QByteArray opening = whole.start();
    QByteArray wholeData;
    const QByteArray wholeAnswers = whole.receive(input, wholeData);

    Rfc2217Session inPieces(settings, QStringLiteral("fuzz:4001"));
    FUZZ_CHECK(inPieces.start() == opening);
    QByteArray piecesData;
    QByteArray piecesAnswers;
    for (const QByteArrayView piece : cut) {
        const Rfc2217Session::State before = inPieces.state();
        piecesAnswers += inPieces.receive(piece, piecesData);
        if (before != Rfc2217Session::State::Negotiating)
            FUZZ_CHECK(inPieces.state() == before);
    }
    FUZZ_CHECK(whole.state() == inPieces.state());
    FUZZ_CHECK(wholeAnswers == piecesAnswers);
    FUZZ_CHECK(whole.failureText() == inPieces.failureText());
    FUZZ_CHECK(whole.outputSuspended() == inPieces.outputSuspended());
    FUZZ_CHECK(wholeData.size() <= input.size());
    // The binary mode the server agrees to changes how a CR is read from there on: without CRs the data
    // cannot depend on where the pieces were cut.
    if (!input.contains('\r'))
        FUZZ_CHECK(wholeData == piecesData);
    // Each command gets an answer of a few negotiations at most, or the settings requests once.
    FUZZ_CHECK(wholeAnswers.size() <= 6 * commands.size() + 64);
    if (whole.state() == Rfc2217Session::State::Ready)
        FUZZ_CHECK(confirmedEverySetting(commands, wholeAnswers));
    return 0;
}
