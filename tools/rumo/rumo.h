// rumo, the OPUS-to-bnr converter: the readers of the spectrometer file's
// parameter blocks and the run itself (rumo.inp in; temp.bnr, rumo.out and the
// log rumo.err out).
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

// Longest apodization or aperture text kept from the file; buffers hold one more.
inline constexpr int RUMO_TEXT_LEN = 10;
// Characters of DAT and of TIM that are used; buffers hold one more.
inline constexpr int RUMO_DAT_LEN = 10;
inline constexpr int RUMO_TIM_LEN = 9;

// Block type codes of the spectrometer file.
inline constexpr int32_t block_instr = 32;        // instrument parameters
inline constexpr int32_t block_aqpar = 48;        // acquisition parameters
inline constexpr int32_t block_ftpar = 64;        // FT parameters
inline constexpr int32_t block_prcpar = 96;       // optic parameters
inline constexpr int32_t block_schn_data = 1031;  // single-channel data
inline constexpr int32_t block_schn = 1047;       // single-channel data parameters
inline constexpr int32_t block_phas = 3095;       // phase parameters
inline constexpr int32_t block_emis = 11295;      // emission parameters

// The parameter blocks among them, in the order of their codes.
inline constexpr int32_t rumo_param_blocks[] = {block_instr, block_aqpar, block_ftpar, block_prcpar,
                                                block_schn,  block_phas,  block_emis};

// The block readers. Each logs its "Reading" line on log, reads its parameter
// block, checks each parameter's type and copies the values out. A missing
// block, a missing parameter or one of the wrong type is logged and ends the
// run with status 1 (rumo_stop), except where said otherwise. They return 1.

// read_AQPAR_block
// Purpose:  acquisition parameters (block 48).
// Returned: *resolution, RES, the spectral resolution (cm-1).
int read_AQPAR_block(FILE* fp, FILE* log, double* resolution);

// read_FTPAR_block
// Purpose:  FT parameters (block 64).
// Returned: apodization, the APF code text (RUMO_TEXT_LEN + 1 characters); a payload
//           of more than 10 bytes is cut to 9 characters, with a notice on standard output.
int read_FTPAR_block(FILE* fp, FILE* log, char* apodization);

// read_PRCPAR_block
// Purpose:  optic parameters (block 96).
// Returned: *aperture, from APT ("1.5 mm"), mm. A text of more than 10 bytes is
//           cut to 9 characters as APF is; a unit other than "mm" ends the run.
int read_PRCPAR_block(FILE* fp, FILE* log, float* aperture);

// read_INSTR_block
// Purpose:  instrument parameters (block 32).
// Returned: *duration, DUR (s; 0.0 when absent or not a real64, which is logged);
//           *focal_length, FOC, the collimator focal length (mm), asked for on
//           standard output and read from standard input when absent.
//           1, or 0 when that answer cannot be read as a number (logged).
int read_INSTR_block(FILE* fp, FILE* log, double* duration, double* focal_length);

// read_SCHN_block
// Purpose:  single-channel data parameters (block 1047).
// Returned: *first, *last, FXV and LXV (cm-1); *count, NPT; date, the first 10
//           characters of DAT (RUMO_DAT_LEN + 1); time, the first 9 of TIM (RUMO_TIM_LEN + 1);
//           *tim_text (when given), the whole of TIM with its zone label.
int read_SCHN_block(FILE* fp, FILE* log, double* first, double* last, int32_t* count, char* date, char* time,
                    std::string* tim_text = nullptr);

// read_EMIS_block
// Purpose:  emission parameters (block 11295); outputs as read_SCHN_block.
int read_EMIS_block(FILE* fp, FILE* log, double* first, double* last, int32_t* count, char* date, char* time,
                    std::string* tim_text = nullptr);

// read_PHAS_block
// Purpose:  phase parameters (block 3095).
// Returned: date and time as read_SCHN_block.
int read_PHAS_block(FILE* fp, FILE* log, char* date, char* time);

// tim_zone_offset
// Purpose:  the time-zone offset a spectrometer wrote after the time in TIM, as in
//           "13:34:44.641 (GMT-4)", "(GMT+5:30)" or "(UTC+1)".
// Given:    tim, the whole TIM text.
// Returned: *offset, seconds east of Greenwich (the clock shows UT + offset); *label,
//           the zone text without its brackets ("GMT-4"). 1 when TIM carries such a
//           label, 0 otherwise (outputs untouched).
int tim_zone_offset(const std::string& tim, long* offset, std::string* label);

// rumo_read_spectrum
// Purpose:  the single-channel spectrum of an open OPUS file, checked as rumo checks it.
// Given:    fp, the file (SWAP set for it); log, the run's log; notes, the stream of
//           the reversal notice (standard output in rumo); output, the file the
//           spectrum is for, named in the refusal of a value that is not finite (or
//           null); *first, *last (cm-1) and npt, FXV, LXV and NPT of the parameter block.
// Returned: empty when the spectrum was read: *y holds the npt points from the lower
//           position up (and any padding words of the data block after them), *first
//           and *last the lower and the upper position, *spacing the distance of
//           neighbouring points (cm-1). Otherwise the refusal as logged by rumo (the
//           caller logs it): a position or spacing that is not finite, fewer than 3
//           points, no data block, NPT beyond the block, a short block, a point that
//           is not finite. The progress lines are written on log.
std::string rumo_read_spectrum(FILE* fp, FILE* log, FILE* notes, const char* output, double* first,
                               double* last, int32_t npt, double* spacing, std::vector<float>* y);

// rumo_main
// Purpose:  the whole run in the current directory.
// Returned: the exit status: 0 on success, 1 on any failure ("-999" then in rumo.out
//           when it can be written, and one line naming the reason and the log on the
//           process's error stream).
int rumo_main();
