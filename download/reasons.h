#pragma once

#include "failure.h"
#include "upload.h"

#include <QString>

// Why an upload did not go through, in words an operator can act on: what the instrument answered, or
// that it did not, or that only the program's own frames came back; which failed, the line or the file.
// Each front puts the reason after the sentence it shows (the window a blank line below its box's text,
// the terminal after its message).
namespace UploadTexts {

// A failure's description, then " Error number is: " and the number, with nothing between them.
QString failureText(const Failure &failure);

// Which instrument took the file, for an accepted upload; otherwise why it did not. `portLabel` names the
// instrument ("COM3 \u00B7 ttyUSB0", Port::label).
QString verdictReason(const Upload::Verdict &verdict, const QString &portLabel);
// What failed, and what each answer does. `fileTitle` names the file without its folder.
QString failureReason(const Upload::FailureReport &report, const QString &portLabel,
                      const QString &fileTitle);
// The same for a failure the file itself caused (reading it, or a size the upload cannot send); empty
// for any other.
QString fileFailureReason(const Failure &failure, const QString &fileTitle);
// A box's text, a blank line, the reason; the text alone when there is none.
QString withReason(const QString &text, const QString &reason);

} // namespace UploadTexts
