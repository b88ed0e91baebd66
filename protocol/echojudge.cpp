/*
 * Looks for an echo in two ways as characters arrive: the last eight bytes are matched against the
 * kept output, and the text between STX or EOT marks is compared with the program's frames. Sent
 * bytes fill a buffer and two bit filters that spare needless searches of it. Nothing is recorded
 * before start(), and once either way succeeds, both directions are ignored until the next
 * start().
 */
#include "echojudge.h"

#include "commandframes.h"

#include <algorithm>
#include <utility>

void EchoJudge::start() {
    *this = EchoJudge();
    m_watching = true;
    m_sent.reserve(2 * Window);
}

void EchoJudge::sent(QByteArrayView bytes) {
    for (const char byte : bytes)
        sent(byte);
}

void EchoJudge::sent(char byte) {
    if (!m_watching || m_echoes)
        return;
    // At 8192 bytes the older 4096 go. Runs can share filter bits, so none can be cleared singly
    // and both filters are rebuilt from what stays.
    if (m_sent.size() == 2 * Window) {
        m_sent.remove(0, Window);
        m_runs.reset();
        m_bytes.reset();
        quint64 run = 0;
        for (qsizetype i = 0; i < m_sent.size(); ++i) {
            run = (run << 8) | uchar(m_sent[i]);
            m_bytes.set(uchar(m_sent[i]));
            if (i + 1 >= RunLength)
                addRun(run);
        }
    }
    m_sent.append(byte);
    m_bytes.set(uchar(byte));
    m_sentRun = (m_sentRun << 8) | uchar(byte);
    if (m_sent.size() >= RunLength)
        addRun(m_sentRun);
}

std::pair<uint, uint> EchoJudge::probes(quint64 run) {
    const quint64 hash = run * 0x9E3779B97F4A7C15ull;
    // Bits 32 to 47 and 48 to 63 of the product give two indexes below 65536.
    return {uint(hash >> 32) % FilterBits, uint(hash >> 48) % FilterBits};
}

void EchoJudge::addRun(quint64 run) {
    const auto [first, second] = probes(run);
    m_runs.set(first);
    m_runs.set(second);
}

bool EchoJudge::mayHaveRun(quint64 run) const {
    const auto [first, second] = probes(run);
    return m_runs.test(first) && m_runs.test(second);
}

void EchoJudge::received(QStringView characters) {
    if (!m_watching || m_echoes)
        return;
    for (const QChar c : characters) {
        receivedByte(c.unicode());
        if (m_echoes)
            return;
    }
}

// Leaves m_last alone, so a run may span the restart.
void EchoJudge::restartFrame() {
    m_segment.clear();
    m_segmentTooLong = false;
}

void EchoJudge::receivedByte(uint byte) {
    if (byte == STX || byte == EOT) {
        segmentEnded();
    } else if (m_segment.size() < LongestSegment) {
        m_segment.append(QChar(char16_t(byte)));
    } else {
        m_segmentTooLong = true;
    }
    if (m_echoes)
        return;

    // A character beyond Latin-1 is no byte the program sent: it starts the run over.
    if (byte > 0xFF) {
        m_lastCount = 0;
        return;
    }
    m_last = (m_last << 8) | byte;
    m_lastCount = std::min<int>(m_lastCount + 1, RunLength);
    // Other runs may have set these bits, so a hit only earns the exact search below.
    if (m_lastCount < RunLength || !mayHaveRun(m_last))
        return;
    char run[RunLength];
    for (qsizetype i = 0; i < RunLength; ++i) {
        // Oldest byte first, as in m_sent: i = 0 shifts by 56, i = 7 by 0.
        run[i] = char((m_last >> (8 * (RunLength - 1 - i))) & 0xFF);
        if (!m_bytes.test(uchar(run[i])))
            return;
    }
    if (QByteArrayView(m_sent).indexOf(QByteArrayView(run, RunLength)) >= 0)
        m_echoes = true;
}

// Two marks in a row leave an empty segment, which isOwnFrameText refuses.
void EchoJudge::segmentEnded() {
    // An instrument may answer "V0", or anything else that begins with "V": no such text shows an echo.
    if (!m_segmentTooLong && !m_segment.startsWith(QLatin1Char('V')) && isOwnFrameText(m_segment))
        m_echoes = true;
    restartFrame();
}
