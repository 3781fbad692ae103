// Compact metadata in a batch (doc/fast-mode.md, Compact metadata): after
// the batch's first M, each M carries only what differs from the batch's
// metadata so far. Both ends keep that state (MetaSet) the same way, one M
// after another in the order of their exchanges, so an M means the same
// however often it is sent and whatever was lost around it.
#pragma once
#include <cstdint>

#include "transfer/fast.h"
#include "transfer/fast_frames.h"

// A whole M without a file's stream fits this: its fixed part and fields
// 2 to 10 and 16, a name and a path of 255 bytes each.
enum { meta_fields_most = 1024 };

// The metadata of a full M's fields (field 11 and what follows it left out).
void meta_set_read(const uint8_t* fields, int length, MetaSet& set);

// A full M's fields for the entry, in the order a sender of ours sends
// them (2, 3, 4, 7, 8, 5, 6, 9, 10).
void meta_set_write(const MetaSet& entry, FieldWriter& w);

// The compact fields of the entry against the batch's state (field 11 and
// the stream left to the caller), written where w points.
void meta_compact_write(const MetaSet& state, const MetaSet& entry, FieldWriter& w);

// The same with every field there, none left to the state (the sender's
// way out, should the shorter form not read back as the entry).
void meta_compact_write_all(const MetaSet& entry, FieldWriter& w);

// A compact M's fields read against the batch's state: *entry is the
// metadata it stands for, the state moves on with it, and the fields a
// later ferry may add are passed over. Returns -1 for fields that cannot
// be read (a change that reaches past the state's name or path), the state
// then unchanged.
int meta_compact_read(MetaSet& state, const uint8_t* fields, int length, MetaSet& entry);

// Whether two entries mean the same to a receiver.
int meta_set_same(const MetaSet& a, const MetaSet& b);
