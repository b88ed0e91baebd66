#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <optional>

// The instrument's end of the line. Fed the bytes it reads and the time it read them, it follows an
// upload (the "P" frame, the file text, the "+", "B" and "V" frames), tells what it saw as one event
// line per event, and answers the "V" frame with a reply frame. It knows nothing of ptys or clocks, so
// it can be driven byte by byte.
class InstrumentSession {
public:
    enum class Answer {
        CheckHex, // "V1.0" when the text is sound Intel HEX, else "E" and the reason
        Accept,   // always "V1.0"
        Reject,   // always a reply beginning with "E"
        Silent,   // never answers
    };

    struct Output {
        QStringList events;
        // A whole reply frame, STX to EOT, to be written back.
        std::optional<QByteArray> reply;
        // The "V" frame has arrived; uploadBytes() now holds the whole upload.
        bool uploadEnded = false;
    };

    // A frame is a few characters; an STX followed by more than this without an EOT is not one.
    static constexpr qsizetype MaxFramePayload = 16;
    // Keeps a refusal short enough to read on the instrument's display.
    static constexpr qsizetype MaxReplyLength = 64;

    explicit InstrumentSession(Answer answer = Answer::CheckHex);

    // Bytes read from the line at atMs, milliseconds on the instrument's own clock.
    Output feed(const QByteArray &bytes, qint64 atMs);
    // The program has opened or closed its end of the line.
    QStringList portOpened(qint64 atMs);
    QStringList portClosed(qint64 atMs);

    bool portOpen() const { return m_portOpen; }
    int uploadsEnded() const { return m_uploadsEnded; }
    // Every byte received since the previous upload ended; once a "V" frame has arrived, the whole upload.
    const QByteArray &uploadBytes() const { return m_received; }

private:
    enum class Stage { WaitingForP, Data, Verifying };

    void takeByte(Output &out, char byte, qint64 atMs);
    void takeOutsideFrame(Output &out, char byte, qint64 atMs);
    void frameComplete(Output &out);
    void endOfData(Output &out, const QString &frame);
    void answerV(Output &out);

    Answer m_answer;
    Stage m_stage = Stage::WaitingForP;
    bool m_portOpen = false;
    qint64 m_openedAt = -1;

    bool m_inFrame = false;
    QByteArray m_frame;
    qint64 m_frameStartedAt = 0;
    qsizetype m_stray = 0;

    qint64 m_pFrameAt = -1;
    QByteArray m_data;
    qint64 m_firstDataAt = -1;
    qint64 m_lastDataAt = -1;
    qint64 m_largestGap = 0;

    QByteArray m_received;
    bool m_uploadJustEnded = false;
    int m_uploadsEnded = 0;
};
