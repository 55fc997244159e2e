#include "shell/sample_data.h"

// The files go into the program as they are; the build names them
// (SAMPLE_DATA_SQL, SAMPLE_COMMENTS_SQL) and recompiles this file when they change.
asm(".section .rodata\n"
    ".balign 16\n"
    "corvane_sample_data_begin:\n"
    ".incbin \"" SAMPLE_DATA_SQL "\"\n"
    "corvane_sample_data_end:\n"
    "corvane_sample_comments_begin:\n"
    ".incbin \"" SAMPLE_COMMENTS_SQL "\"\n"
    "corvane_sample_comments_end:\n"
    ".previous\n");

extern "C" const char corvane_sample_data_begin[], corvane_sample_data_end[];
extern "C" const char corvane_sample_comments_begin[], corvane_sample_comments_end[];

namespace shell {

std::string sampleDatabaseScript() {
  // The data set's script ends connected to its own database, where the comments belong.
  return std::string(corvane_sample_data_begin, corvane_sample_data_end) + "\n" +
         std::string(corvane_sample_comments_begin, corvane_sample_comments_end);
}

}  // namespace shell
