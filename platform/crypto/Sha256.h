#pragma once

#include <string>
#include <string_view>

struct evp_md_ctx_st;

namespace orvane::crypto {

// A SHA-256 taken piece by piece, as data arrives.
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void update(std::string_view data);
    // Lower-case hex; empty when the library failed or could not be loaded.
    std::string finalHex();

private:
    ::evp_md_ctx_st* m_context = nullptr;
    bool m_failed = false;
};

// Lower-case hex SHA-256 of `data`; empty when the library failed.
std::string sha256Hex(std::string_view data);

} // namespace orvane::crypto
