/*
 * Prints the image numbers of a WIM file, one per line from 1.
 */
#include "cli/cli.h"

#include <QFile>

#include <wimlib.h>

namespace tw::cli {

int PrintImageNumbers(const QString& wimFile, Output& output) {
    WIMStruct* wim = nullptr;
    if (wimlib_open_wim(QFile::encodeName(wimFile).constData(), 0, &wim) != 0) return kExitFailure;
    wimlib_wim_info info{};
    const int status = wimlib_get_wim_info(wim, &info);
    // Freed before the status test, so both returns release it; info is the caller's own copy.
    wimlib_free(wim);
    if (status != 0) return kExitFailure;
    for (uint32_t i = 1; i <= info.image_count; ++i) output.out << i << '\n';
    return kExitDone;
}

}  // namespace tw::cli
