// rumo, the OPUS-to-bnr converter: the readers of the spectrometer file's
// parameter blocks and the run itself (rumo.inp in; temp.bnr, rumo.out and the
// log rumo.err out).
#pragma once

#include <cstdint>
#include <cstdio>

// Longest apodization or aperture text kept from the file; buffers hold one more.
inline constexpr int RUMO_TEXT_LEN = 10;
// Characters of DAT and of TIM that are used; buffers hold one more.
inline constexpr int RUMO_DAT_LEN = 10;
inline constexpr int RUMO_TIM_LEN = 9;

// The block readers. Each logs its "Reading" line, reads its parameter block,
// checks each parameter's type and copies the values out. A missing block, a
// missing parameter or one of the wrong type is logged and ends the run with
// status 1 (rumo_stop), except where said otherwise. They return 1.

// read_AQPAR_block
// Purpose:  acquisition parameters (block 48).
// Returned: *resolution, RES, the spectral resolution (cm-1).
int read_AQPAR_block(FILE* fp, double* resolution);

// read_FTPAR_block
// Purpose:  FT parameters (block 64).
// Returned: apodization, the APF code text (RUMO_TEXT_LEN + 1 characters); a payload
//           of more than 10 bytes is cut to 9 characters, with a notice on standard output.
int read_FTPAR_block(FILE* fp, char* apodization);

// read_PRCPAR_block
// Purpose:  optic parameters (block 96).
// Returned: *aperture, from APT ("1.5 mm"), mm. A text of more than 10 bytes is
//           cut to 9 characters as APF is; a unit other than "mm" ends the run.
int read_PRCPAR_block(FILE* fp, float* aperture);

// read_INSTR_block
// Purpose:  instrument parameters (block 32).
// Returned: *duration, DUR (s; 0.0 when absent or not a real64, which is logged);
//           *focal_length, FOC, the collimator focal length (mm), asked for on
//           standard output and read from standard input when absent.
//           1, or 0 when that answer cannot be read as a number (logged).
int read_INSTR_block(FILE* fp, double* duration, double* focal_length);

// read_SCHN_block
// Purpose:  single-channel data parameters (block 1047).
// Returned: *first, *last, FXV and LXV (cm-1); *count, NPT; date, the first 10
//           characters of DAT (RUMO_DAT_LEN + 1); time, the first 9 of TIM (RUMO_TIM_LEN + 1).
int read_SCHN_block(FILE* fp, double* first, double* last, int32_t* count, char* date, char* time);

// read_EMIS_block
// Purpose:  emission parameters (block 11295); outputs as read_SCHN_block.
int read_EMIS_block(FILE* fp, double* first, double* last, int32_t* count, char* date, char* time);

// read_PHAS_block
// Purpose:  phase parameters (block 3095).
// Returned: date and time as read_SCHN_block.
int read_PHAS_block(FILE* fp, char* date, char* time);

// rumo_main
// Purpose:  the whole run in the current directory.
// Returned: the exit status: 0 on success, 1 on any failure.
int rumo_main();
