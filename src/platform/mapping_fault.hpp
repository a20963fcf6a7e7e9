// Recovery from faults on shared file mappings.
//
// A mapped file that shrinks under the process, or a write into a page the
// file system cannot find room for, is reported by the kernel as SIGBUS on
// the access. Each mapping registered here is instead replaced, on its first
// fault, by zero-filled private memory and marked faulted: the access goes on
// and the operation that made it checks the mark and fails. A faulted mapping
// stays faulted; the file must be opened again. Faults outside registered
// mappings keep their usual effect.
#pragma once

#include <cstddef>

namespace tarnwick::platform {

// Registers [base, base+length); gives a slot number, or -1 when every slot
// is taken (that mapping is then left unguarded).
int register_mapping(void* base, std::size_t length);
void unregister_mapping(int slot);
// Whether a fault has hit the mapping in `slot`; one atomic load.
bool mapping_faulted(int slot);

}  // namespace tarnwick::platform
