// The name part of a component's "identity" value: the text up to its first comma (or NUL),
// in the ANSI code page, lower case. Families are told apart by it.
#pragma once

#include <QByteArrayView>
#include <QString>

namespace tw {

// Writes the name into *text, reusing its buffer.
void IdentityName(QByteArrayView data, QString* text);

}  // namespace tw
