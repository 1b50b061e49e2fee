/*
 * Finishes an outgoing record by patching its single-fragment mark and listing the buffers for a
 * gather write.
 */
#include "wire/rpc/outgoing.h"

namespace benchfw::wire::rpc {

bool OutgoingRecord::seal(std::size_t tailBytes) {
  // The four-byte mark at offset 0 is not counted in the fragment length.
  const std::size_t body = writer_.size() - 4;
  // The subtraction form keeps body plus tailBytes from overflowing before the 31-bit limit is
  // checked.
  if (!writer_.ok() || tailBytes > kFragmentLengthMask - body) return false;
  writer_.patchU32(0, kLastFragment | static_cast<std::uint32_t>(body + tailBytes));
  return writer_.ok();
}

bool OutgoingRecord::gather(std::span<const wire::ConstBuffer> bulk,
                            std::vector<wire::ConstBuffer>* parts) {
  std::size_t bulkBytes = 0;
  for (const wire::ConstBuffer& piece : bulk) bulkBytes += piece.size;
  const std::size_t pad = xdrPad(bulkBytes);
  if (!seal(bulkBytes + pad)) return false;
  parts->clear();
  parts->reserve(bulk.size() + 2);
  parts->push_back({head().data(), head().size()});
  for (const wire::ConstBuffer& piece : bulk)
    if (piece.size) parts->push_back(piece);
  // The pad is at most three bytes, which brings the total to a multiple of four.
  if (pad) parts->push_back({kZeroPad, pad});
  return true;
}

}  // namespace benchfw::wire::rpc
