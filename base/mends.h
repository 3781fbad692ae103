// Where ferry goes beyond the original protocol without changing what a peer
// of it can see: every line sent is still one of its messages, only sent in a
// case the original handles worse (a hang, a lost file, a long wait).
//
// Each mend is on in the program. The test peer (tools/ferry-plain) switches
// them all off, so that every mend is proven against a peer that does not
// help, and a test can switch one off to show the fault it mends.
#pragma once

struct Mends {
    // Receiver.
    int fast_recovery;      // ask at once when the sender can send nothing new
    int late_lines;         // lines of a finished file cannot open or fill the next one
    int lost_first_header;  // a block in the other coding while a header is awaited: offer in that coding
    int lost_empty_ack;     // the last empty block again while a header is awaited: its ACK again
    int refused_blocks;     // blocks refused before the header: asked for at once after it
    int early_nak;          // the block awaited asked for once the line has gone quiet
    int junk_header_wait;   // damaged lines while a header is awaited: a try and the offer at most once a line wait
    // Sender.
    int stale_offers;       // offers repeated while this end was busy open no second header
    int other_coding;       // until something is acknowledged, a failed line is read in the other coding
    int next_offer;         // an offer after the empty block opens the next exchange
    int single_offer;       // with a whole small file out, one repeated offer brings no header
    int early_resend;       // the oldest block sent again once the line has gone quiet
    int junk_offer_wait;    // damaged lines while the offer is awaited: a try at most once a line wait
};
// All on (the program) or all off (the test peer).
void set_all_mends(Mends& mends, int on);
