#pragma once

#include "app/proxy/Cipher.h"
#include "shared/Expected.h"

namespace orvane {

// The cipher of the suite's proxy passwords, under the key of the deployment
// settings; made at first use. Without a valid key, the reason.
const Expected<Cipher>& proxyCipher();

} // namespace orvane
