#include "Cipher.h"

#include "Deployment.h"

namespace orvane {

const Expected<Cipher>& Cipher::shared()
{
    static const Expected<Cipher> instance = [] {
        auto key = loadDeployment().proxyPasswordKey;
        return key ? Expected<Cipher>(Cipher(*key)) : Expected<Cipher>::failure(key.error());
    }();
    return instance;
}

} // namespace orvane
