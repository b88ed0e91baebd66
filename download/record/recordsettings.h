#pragma once

#include "recordfile.h"

#include <QByteArrayView>
#include <QMap>
#include <QString>
#include <optional>
#include <utility>

// Tags an upload's line carries (operator, work order, asset number): a short key and any text, by key.
using RecordTags = QMap<QString, QString>;

namespace RecordTag {

// The longest key and value: a tag names, it does not describe.
constexpr int LongestKey = 32;
constexpr int LongestValue = 1000;

// A key is a short word: letters, digits, "_", "-" and "." (a letter or digit first).
bool isKey(const QString &key);
// "operator=anna" -> {"operator", "anna"}; nothing, with why in `why`, when it is no tag.
std::optional<std::pair<QString, QString>> parse(const QString &text, QString *why);

} // namespace RecordTag

// The settings file's [record] group: tags every upload's line carries (the window's and the terminal's,
// which --tag adds to), and the path of a record the lab shares. Lines such as
//   [record]
//   tags=site=Lab 2
//   tags=bench=4
//   path=/srv/lab/corvane/uploads.jsonl
struct RecordSettings {
    RecordTags tags;
    QString path; // empty: each user's own record
    // What in the group cannot be used ("FILE, line 3: ..."). Nothing is recorded then: a record the lab
    // has set up must not quietly go elsewhere, nor lose its tags.
    QString problem;

    // The record the settings name.
    RecordFile file() const;

    // From the settings file as it is now; it need not exist.
    static RecordSettings read();
    // From a settings file's bytes; `where` names the file in a problem.
    static RecordSettings parse(QByteArrayView bytes, const QString &where);
};
