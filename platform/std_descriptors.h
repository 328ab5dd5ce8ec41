// The standard descriptors of a program that was started with some closed.
#pragma once

/// Opens /dev/null on each of the descriptors 0, 1 and 2 that is closed, so
/// that no file the program opens later takes the place of standard input,
/// output or error (and gets progress lines or messages written into it).
/// Call first thing in main. Ends the process with status 71 (EX_OSERR) when
/// /dev/null cannot be opened where it is needed.
void open_standard_descriptors();
