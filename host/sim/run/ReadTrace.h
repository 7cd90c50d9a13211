// The driver's trace messages the run reads, not only prints: a failure's line is
// chosen by them, and the summary's counts of sentences made from two. Each one's unit,
// number, meaning and text are one row of readTraceTable (TraceTexts.cpp).
#pragma once

namespace sim {

enum class ReadTrace {
    LibraryNotLoaded,   // preparation: the position library could not be loaded
    StoreNotKept,       // preparation: the persistent identifier could not be kept
    NoAdapter,          // connection: no network adapter matches the instance identifier
    LibraryNotStarted,  // connection: the library could not open its capture or source
    SentenceFramed,     // a sentence framed: counted, with its kind
    ChecksumMismatch,   // a framed sentence whose checksum does not hold: counted
};

}  // namespace sim
