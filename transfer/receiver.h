// The receiving side: the offer, ACK and NAK, block reception with early
// blocks held until their turn, and the file operations and naming of the
// file loop (receive_files, in files.h).
#pragma once
#include "base/sizes.h"
#include <cstdint>

#include "packet/packet.h"
#include "transfer/fileport.h"
#include "transfer/timing.h"

struct Session;

// Settings of the receiving side, fixed at the start of receive_files.
struct ReceiverState {
    char download_dir[size_path];  // DOWNDIR, or empty when it is unset or empty
    int download_dir_cut;     // DOWNDIR did not fit: no path under it fits either
    // A file has ended in this run, and the number of the empty block of the
    // last one (receive_files keeps both): lines of that file's exchange may
    // still come while the next header is awaited.
    int file_ended;
    int32_t last_empty_block;
    // How far beyond the header blocks of this exchange were refused while
    // the header was awaited.
    int refused_to;
    // The offer in the seven-bit coding, for a sender that switched to it
    // before its header got through.
    char switched_offer_line[256];
    // The file being received goes to part_path (its final path and
    // ".part") and is renamed to final_path only once all of it has come and
    // is on the disk: until then an old file of that name stays as it was.
    char final_path[size_path];
    char part_path[size_path];
    char create_error[128];  // why the file could not be created or put in place, for the message
    RoundTrip round_trip;    // from an ACK to the block it lets the sender send
    // What the file's metadata says: the size (the header's, or the fast
    // mode's 64 bits) and, in the fast mode, the exact local name.
    int64_t fast_size;
    char fast_name[256];
    // The rest of the fast mode's metadata: the features the file uses, its
    // modification time and permission bits when they came.
    uint32_t fast_features;
    int has_mtime;
    int64_t mtime_seconds;
    int32_t mtime_nanos;
    int has_mode;
    uint32_t mode;
    // A part file kept from a broken transfer of this file, reopened: the
    // bytes it holds and their running CRC-32.
    int resuming;
    int text_after_cr;  // the last byte written of a text file was a CR (text_cr_lf)
    int64_t resume_bytes;
    uint32_t resume_crc;
    // In a tree from a ferry (ferry s DIR): the path the metadata gave, and
    // whether it names a directory.
    char tree_path[256];
    int tree_directory;
    int last_was_fast;       // the file that ended last went in the fast mode
    int sender_takes_refusal;  // this file's metadata says its sender takes a refusing F
    // A file of this exchange that is not written: skipped, its data taken
    // and dropped; or the file there offered to the sender whole as the one
    // it sends (1), and found the same (2).
    int discarding;
    int same_file;
    int files_not_kept;      // files of this run that failed their check or could not be put in place
    uint32_t exchanges;      // begun in this run: the next one's number for the fast mode
    int keep_on_abort;       // a file's data are coming: an abort keeps what came
    // The file in hand: the directory it is in (-1 none), held open from
    // its creation to its rename, and its name and its part file's name there.
    int file_dir;
    char file_name[256];
    char file_part[256 + 5];
    // The directory the received files go in, a handle of the port opened
    // once (-1 when it is not open): every file and directory of the run is
    // reached from it.
    int download_base;
    // Whether the last name made was cut to fit (names_cut_to_fit), for the
    // screen.
    int name_was_cut;
    // Whether a part of it was one the file port had to fit (fit_name).
    int name_was_fitted;
    // Why the last reach_directory failed: the port's reason, or the walk's
    // own in the words the system has for it.
    FileError reach_error;
    char reach_text[128];
    // Scratch of the file routines, here rather than in them.
    Packet block_packet;             // the original mode's block being taken
    uint8_t part_bytes[size_part_read];       // a kept part file read back for its CRC
    char tree_parts[size_tree_depth][256];        // a tree path's parts, for its local path
    char tree_dirs[size_tree_depth][256];         // and for the directories made on the way
};
// As at program start.
ReceiverState receiver_at_start();
// After an abort: what came of the file being received is kept for a resume.
void receive_cleanup(Session& s);
// The directories held open by the file operations let go of.
void receive_let_go(Session& s);

// The fast mode's end of the transfer: its receipt confirmed, and the
// sender's last word awaited.
void fast_receive_end(Session& s);
// A line of the fast mode's last file, late, while the next header is
// awaited: the result frame goes again. Returns 1 when it was one.
int fast_late_end_frame(Session& s, const char* line);
// The metadata frame of the exchange offered, while its header is awaited:
// the header was lost after the sender switched. Returns 1 when it was one.
int fast_early_meta_frame(Session& s, const char* line);
// The early bytes the fast receiver holds now beyond a gap (tests).
uint64_t fast_receive_held_bytes(Session& s);
// Refuses the fast mode's file of this exchange before its data: the result
// frame with the reason, in place of H.
void fast_refuse_file(Session& s, const char* reason);

// A file's state from its header, before either profile takes its data:
// the coding the header chose, the size, and no metadata yet.
struct HeaderInfo;
void begin_file_state(Session& s, const HeaderInfo& header);

// Block reception (one exchange per file).
void receiver_handshake(Session& s);
void send_reply(Session& s, char letter);
int16_t receive_block(Session& s, Packet& packet);

// File operations. create_for_receive opens path's ".part" file, new, for
// writing; the file at path itself is left alone until finish_received_file
// renames the part over it. For a path made from a name off the line
// (typed == 0) it refuses anything but a regular file at path: a symlink or
// a device planted there is neither written through nor replaced.
int create_for_receive(Session& s, const char* path, int typed = 0);
int file_absent(Session& s, const char* path);
int write_chunk(Session& s, const uint8_t* bytes, int n);
// Flushes, syncs and closes the part file, then renames it into place.
// Returns 0, or -1 (the data then stay in the part file).
int finish_received_file(Session& s);
// The modification time and the permission bits from the metadata, on the
// part file (before it is renamed into place).
void apply_received_meta(Session& s);
// The part file reopened for a resume is emptied: the data begin at byte 0.
void restart_received_file(Session& s);
// After a failure: closes the part file and says where what arrived is kept
// (an empty one is removed).
void keep_partial_file(Session& s);

// All paths are at most 255 characters; longer ones are refused (the
// functions return -1), never cut.
enum { path_limit = 255 };
// The local path for a header name: last part, sanitized, joined under
// DOWNDIR. Returns 0, or -1 when it would not name a file inside the download
// directory (an empty last part, ".", "..", control characters) or does not
// fit; out then holds the path to show in the refusal.
int local_path(Session& s, const char* header_name, char* out, int size);
// The local path for a path in a tree: each part sanitized as a name,
// empty parts left out, joined under DOWNDIR. Returns 0, or -1 when no part
// is left or it does not fit.
int tree_local_path(Session& s, const char* tree_path, char* out, int size);
// Makes the directories of a tree path under DOWNDIR (the last part too
// when it names a directory); refuses to go through anything there that is
// not a directory, a symbolic link included. Returns 0, or -1.
int make_tree_directories(Session& s, const char* tree_path, int directory);
// Room for a path being made, so a refused one can be shown whole.
enum { path_scratch = size_path };
// text with control characters shown as '?', for the console.
void printable_copy(const char* text, char* out, int size);
