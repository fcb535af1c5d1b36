// What MD5 and SHA-256 share: bytes are gathered into 64-byte blocks, and each block is hashed as
// soon as it is whole; the part of a block not yet hashed waits in the context.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

constexpr size_t HASH_BLOCK_SIZE = 64;

// length: the bytes taken so far, updated; block: the pending part (length % 64 bytes);
// hash_block(const uint8_t* block) hashes one whole block.
template <typename HashBlock>
void hash_feed(uint8_t (&block)[HASH_BLOCK_SIZE], uint64_t& length, const uint8_t* data, size_t size,
               HashBlock hash_block) {
  size_t held = static_cast<size_t>(length % HASH_BLOCK_SIZE);
  length += size;
  if (held != 0) {
    const size_t take = size < HASH_BLOCK_SIZE - held ? size : HASH_BLOCK_SIZE - held;
    std::memcpy(block + held, data, take);
    data += take;
    size -= take;
    held += take;
    if (held < HASH_BLOCK_SIZE) return;
    hash_block(block);
  }
  for (; size >= HASH_BLOCK_SIZE; data += HASH_BLOCK_SIZE, size -= HASH_BLOCK_SIZE) hash_block(data);
  if (size != 0) std::memcpy(block, data, size);
}
