/*
 * Decides whether the line returns what was sent to it. Sent bytes enter a sliding window with a
 * tally per byte value; received characters are tested both as frame text between STX or EOT bytes
 * and as a run of RunLength bytes found in that window. Either match sets m_echoes, after which
 * sent() and received() return at once.
 */
#include "echojudge.h"

#include "commandframes.h"

#include <algorithm>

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
    // The tally must drop the older half before those bytes are removed; the newest Window bytes
    // stay searchable.
    if (m_sent.size() == 2 * Window) {
        for (qsizetype i = 0; i < Window; ++i)
            --m_inWindow[uchar(m_sent[i])];
        m_sent.remove(0, Window);
    }
    m_sent.append(byte);
    ++m_inWindow[uchar(byte)];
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

    // A code unit above 0xFF cannot match a sent byte, so the run starts over.
    if (byte > 0xFF) {
        m_lastCount = 0;
        return;
    }
    m_last = (m_last << 8) | byte;
    m_lastCount = std::min<int>(m_lastCount + 1, RunLength);
    if (m_lastCount < RunLength)
        return;
    // Most bytes that are no echo are not in the output at all: the search is skipped for them.
    char run[RunLength];
    // Oldest byte first, the order in which m_sent holds them.
    for (qsizetype i = 0; i < RunLength; ++i) {
        run[i] = char((m_last >> (8 * (RunLength - 1 - i))) & 0xFF);
        if (m_inWindow[uchar(run[i])] == 0)
            return;
    }
    const QByteArrayView window(m_sent);
    if (window.indexOf(QByteArrayView(run, RunLength)) >= 0)
        m_echoes = true;
}

void EchoJudge::segmentEnded() {
    // An instrument may answer "V0", or anything else that begins with "V": no such text shows an echo.
    if (!m_segmentTooLong && !m_segment.startsWith(QLatin1Char('V')) && isOwnFrameText(m_segment))
        m_echoes = true;
    restartFrame();
}
