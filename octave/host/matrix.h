/* The matrix API under the name the front end includes. Octave declares the
 * matrix API in its mex.h and has no matrix.h of its own, so the Octave build
 * puts this folder on the include path; MATLAB builds use MATLAB's matrix.h. */
#ifndef NUBREL_OCTAVE_HOST_MATRIX_H
#define NUBREL_OCTAVE_HOST_MATRIX_H

#include <mex.h>

#endif /* NUBREL_OCTAVE_HOST_MATRIX_H */
