#pragma once

#include <QString>

// Qt aborts when it cannot reach a display, with advice about reinstalling. An operator who started the
// program over ssh or from a service deserves a sentence and an ordinary exit instead.
namespace DisplayCheck {

// Empty when a window can be tried; otherwise why not, in the operator's words.
QString whyNoDisplay();

// Until stopGuarding(), a fatal start-up message of Qt's ends the program with status 1 and a sentence
// that says what is wrong, not with an abort.
void guardStartup();
void stopGuarding();

} // namespace DisplayCheck
