#include "app/core/ProxyCipher.h"

#include "app/core/Deployment.h"

namespace orvane {

const Expected<Cipher>& proxyCipher()
{
    static const Expected<Cipher> instance = [] {
        auto key = loadDeployment().proxyPasswordKey;
        return key ? Expected<Cipher>(Cipher(*key)) : Expected<Cipher>::failure(key.error());
    }();
    return instance;
}

} // namespace orvane
