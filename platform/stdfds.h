// The standard descriptors at start-up.
#pragma once

/// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed, so that
/// no file opened later lands there and receives what is meant for standard
/// input, output or error. A descriptor that cannot be filled stays closed.
void ensure_std_descriptors();

/// Moves fd above the standard descriptors (close-on-exec), so that a file
/// kept open never stands where a launched command's streams belong. Returns
/// the new descriptor, fd itself when it is above them already, or -1.
int above_standard(int fd);
