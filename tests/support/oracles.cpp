/*
 * Replays an upload against the echo judge in memory and works out separate answers to compare
 * with. play() drives a ReplyState through the first frame, the data and the verification frames,
 * noting for each received byte how much had been sent by then. showsEcho() takes that record with
 * the bytes from sentBy() and decides by plain search. allowsBuiltInTable() stands apart and
 * judges the text of a settings file line by line.
 */
#include "oracles.h"

#include "portmap.h"

#include <QRegularExpression>
#include <QSet>
#include <algorithm>

namespace Oracles {
namespace {

void receive(ReplyState &state, const QByteArray &bytes) {
    for (const char byte : bytes)
        handleReplyCharacter(state, QString(QChar(uchar(byte))));
}

} // namespace

QByteArray sentBy(const QByteArray &data) {
    QByteArray sent = frameBytes(ProgramFrame) + data;
    for (const CommandFrame &frame : VerificationFrames)
        sent += frameBytes(frame);
    return sent;
}

Played play(const EchoCase &c) {
    Played out;
    ReplyState state;
    qsizetype sent = 0;
    qsizetype read = 0;
    // Stamps each byte with the count sent at the moment of reading, which keeps showsEcho() from
    // matching it against bytes sent later.
    const auto take = [&](const QByteArray &bytes) {
        receive(state, bytes);
        out.received += bytes;
        for (qsizetype i = 0; i < bytes.size(); ++i)
            out.sentBefore << sent;
    };
    const auto readUpTo = [&](qsizetype end) {
        for (; read < end; ++read)
            take(c.back[read]);
    };
    startEchoWatch(state);
    state.echo.sent(frameBytes(ProgramFrame));
    // Counts the frame as 4 bytes. back is indexed by this count, so it must agree with the length
    // of frameBytes().
    sent += 4;
    readUpTo(sent);
    for (const char byte : c.data) {
        state.echo.sent(byte);
        ++sent;
        // With lag 2, the first data byte makes sent 5 and the limit stays at 4; the third makes
        // it 7, so back[4] is read with 7 bytes sent.
        readUpTo(std::max<qsizetype>(read, sent - c.lag));
    }
    readUpTo(sent);
    startVerification(state);
    out.verificationAt = out.received.size();
    for (const CommandFrame &frame : VerificationFrames) {
        state.echo.sent(frameBytes(frame));
        sent += 4;
    }
    readUpTo(c.back.size());
    take(c.answer);
    out.verdict = judgeReplies(state, &out.reply);
    out.echoes = state.echo.echoes();
    return out;
}

bool showsEcho(const QByteArray &sent, const Played &played) {
    const QByteArray &received = played.received;
    QSet<QByteArray> runs;
    qsizetype indexed = 0; // runs of sent.left(indexed) are in the set
    for (qsizetype i = 7; i < received.size(); ++i) {
        // sentBefore never falls along the received bytes, so the set only has to grow. At indexed
        // 7 the first run, bytes 0 to 7, goes in.
        for (; indexed < played.sentBefore[i]; ++indexed) {
            if (indexed >= 7)
                runs.insert(sent.mid(indexed - 7, 8));
        }
        if (runs.contains(received.mid(i - 7, 8)))
            return true;
    }
    QString text;
    for (qsizetype i = 0; i < received.size(); ++i) {
        if (i == played.verificationAt)
            text.clear();
        const char c = received[i];
        if (c == '\x02' || c == '\x04') {
            // Text is judged only once one of the two control bytes ends it; text starting with V
            // does not count as an echo.
            if (!text.startsWith(QLatin1Char('V')) && isOwnFrameText(text))
                return true;
            text.clear();
        } else {
            text += QChar(uchar(c));
        }
    }
    return false;
}

bool allowsBuiltInTable(QByteArray bytes) {
    if (bytes.startsWith("\xEF\xBB\xBF"))
        bytes.remove(0, 3);
    // The groups besides [ports] and the keys each may hold, exactly as written.
    const QList<std::pair<QString, QStringList>> groups{
        {QLatin1String(PortMap::FilesGroup), {QLatin1String(PortMap::LastFolderKey)}},
        {QLatin1String(PortMap::RecordGroup),
         {QLatin1String(PortMap::RecordTagsKey), QLatin1String(PortMap::RecordPathKey)}},
    };
    static const QRegularExpression lineEnd(QStringLiteral("\r\n|\r|\n"));
    static const QRegularExpression notText(
        QStringLiteral("[\\x{0}-\\x{8}\\x{a}-\\x{1f}\\x{7f}-\\x{9f}\\x{2028}\\x{2029}]"));
    const QStringList *keys = nullptr; // of the group the line is in; none outside a known group
    // Latin-1 maps each byte to one character and back without loss, so lines can be split first
    // and each one checked as UTF-8 from its own bytes.
    for (const QString &latin1 : QString::fromLatin1(bytes).split(lineEnd)) {
        const QByteArray raw = latin1.toLatin1();
        if (!raw.isValidUtf8())
            return false;
        QString line = QString::fromUtf8(raw);
        // Comes before comments are skipped, so a control character inside a comment also refuses
        // the file. A tab is allowed.
        if (notText.match(line).hasMatch())
            return false;
        while (line.startsWith(u' ') || line.startsWith(u'\t'))
            line.remove(0, 1);
        while (line.endsWith(u' ') || line.endsWith(u'\t'))
            line.chop(1);
        if (line.isEmpty() || line.startsWith(u';') || line.startsWith(u'#'))
            continue;
        const auto group = std::find_if(groups.cbegin(), groups.cend(), [&line](const auto &g) {
            return line == QLatin1Char('[') + g.first + QLatin1Char(']');
        });
        if (group != groups.cend()) {
            keys = &group->second;
            continue;
        }
        const qsizetype eq = line.indexOf(u'=');
        // Also refuses [ports] and other unknown group headings: they match no known group and
        // have no equals sign.
        if (!keys || eq < 0)
            return false;
        QString key = line.left(eq);
        while (key.endsWith(u' ') || key.endsWith(u'\t'))
            key.chop(1);
        if (!keys->contains(key))
            return false;
    }
    return true;
}

} // namespace Oracles
