// Block-level memory of sealed payloads. AES-ECB seals each 16-byte block
// alone, so a key proves blocks, not messages: whoever recorded sealed
// payloads can put their blocks together into a payload that opens as
// cleanly as the originals. A cm_blockSet remembers the blocks (and the
// whole payloads) that one key carried, as salted 64-bit digests, so that a
// payload made wholly of blocks seen before and not itself a payload seen
// whole can be told apart: it is pieced together from recordings.
//
// Not thread-safe: the owner holds its own lock.
#ifndef NODEAGENT_CM_BLOCKSET_H
#define NODEAGENT_CM_BLOCKSET_H

#include <cstddef>
#include <cstdint>
#include <vector>

// A set of 64-bit digests in one flat open-addressed table (at most 16
// bytes a digest: the table doubles when half full).
class cm_digestSet {
public:
	bool contains(uint64_t d) const;
	void insert(uint64_t d);
	size_t size() const { return count_; }
	void clear();

private:
	static uint64_t norm(uint64_t d) { return d ? d : 1; }
	void grow();
	std::vector<uint64_t> slots_;
	size_t count_ = 0;
};

// The digests of a sealed payload: its whole text and each 16-byte block.
// The digests are salted with a secret of this run, so no one can choose
// inputs that meet one of them.
struct cm_blockPrint {
	uint64_t whole = 0;
	std::vector<uint64_t> blocks; // empty when len is not a multiple of 16
};
cm_blockPrint cm_blockPrintOf(const unsigned char *payload, size_t len);

class cm_blockSet {
public:
	enum class Seen {
		Whole,  // this very payload was recorded before
		Splice, // every block of it was recorded before, never as this payload
		Fresh,  // at least one of its blocks was never recorded
	};
	Seen seen(const cm_blockPrint &p) const;
	// Blocks the payload adds that are not recorded yet.
	size_t freshBlocks(const cm_blockPrint &p) const;
	// Records the payload whole and its blocks.
	void record(const cm_blockPrint &p);
	size_t blocks() const { return blocks_.size(); }
	size_t wholes() const { return wholes_.size(); }
	void clear();

private:
	cm_digestSet blocks_;
	cm_digestSet wholes_;
};

#endif
