// The streamline move journal, read back from a target's backup folder, is parsed into moves.
#include "streamline/move_journal.h"

#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    tw::ParseMoveJournal(QByteArrayView(reinterpret_cast<const char*>(data), qsizetype(size)));
    return 0;
}
