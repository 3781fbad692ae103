// The room the run's buffers take, chosen for the machine the program is
// built for. The session holds every buffer in fixed room made once, so the
// platform's memory decides these: a POSIX host has plenty, the MS-DOS
// build (FERRY_SMALL_MEMORY, set by tools/build-dos) keeps the whole
// session, its stack and its tables inside one 64 KB data segment. The fast
// mode's offer announces the window and the block size, so a peer sends no
// more than the smaller end can hold; the rest are local limits (paths, a
// tree's depth, the log's line).
#pragma once

#ifdef FERRY_SMALL_MEMORY
// The DOS build: the session, the statics and the stack share one 64 KB
// data segment (README "On MS-DOS"), so the fast mode's window and block
// are small; the offer announces them.
constexpr int size_fast_window = 2048;       // the window offered and the most used as sender
constexpr int size_fast_block = 256;         // the largest block offered and sent
constexpr int size_fast_frame = 320;         // the longest frame taken, its CRC included
constexpr int size_fast_line = 400;          // the longest fast line read as one line
constexpr int size_compress_history = 1024;  // no compressor here: only what records keep
constexpr int size_part_read = 512;          // a kept part file read back this much at a time
constexpr int size_path = 128;               // a local path (DOS: 64 characters and a drive)
constexpr int size_tree_depth = 4;           // directories of a tree path received
constexpr int size_tree_names = 2048;        // names of the directories open at once, in bytes
constexpr int size_tree_names_most = 128;    // and their count
constexpr int size_walk_path = 256;          // a path walked down a tree
constexpr int size_text_piece = 512;         // a piece of the screen or the log formatted at once
// No port here parts typed paths (path_base): the core's own rule alone,
// in no code of its own. Received names the port fits (fit_name) to 8.3.
constexpr bool size_platform_names = false;
// Names cut to 8.3: the screen says the sent one beside the one made.
constexpr bool size_sent_name_shown = true;
// No room for a second ring of flights: no stream sent ahead of its H.
constexpr bool size_send_ahead = false;
// The CRC-32's tables: one (1 KB, a byte a step), not eight.
constexpr int size_crc_tables = 1;
#else
constexpr int size_fast_window = 64 * 1024;
constexpr int size_fast_block = 4096;
constexpr int size_fast_frame = 8000;
constexpr int size_fast_line = 8191;
constexpr int size_compress_history = 64 * 1024;
constexpr int size_part_read = 65536;
constexpr int size_path = 1024;
constexpr int size_tree_depth = 64;
constexpr int size_tree_names = 64 * 1024;
constexpr int size_tree_names_most = 4096;
constexpr int size_walk_path = 1024;
constexpr int size_text_piece = 4096;
constexpr bool size_platform_names = true;
constexpr bool size_sent_name_shown = false;
constexpr bool size_send_ahead = true;
constexpr int size_crc_tables = 8;
#endif
