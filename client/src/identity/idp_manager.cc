#include "identity/idp_manager.h"

#include <chrono>
#include <exception>
#include <utility>
#include <vector>

#include "core/async_value_timeout_error.h"
#include "core/client_exception.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/enum_names.h"
#include "core/exception_to_error_desc.h"
#include "core/pause_unless_canceled.h"
#include "core/trace_logger.h"
#include "identity/idp_client.h"
#include "ipc/error_desc_to_exception.h"
#include "runtime/global_context.h"
#include "transport/curl_error.h"
#include "transport/i_curly.h"
#include "util/fqdn.h"
#include "util/retry_time.h"
#include "util/url.h"

namespace jexobase {
namespace {

constexpr auto kExtCodeIdp = static_cast<InternalErrorExtendedCode>(116);

// The log texts of one cache getter.
struct CacheTexts {
  const char* getter;
  const char* create_func;
  const char* making;
  const char* failed;
  const char* skipping;
  const char* from_cache;
};

constexpr CacheTexts kClientTexts{"getIdpClientWithCache",
                                  "create_func(IdpClient)",
                                  "Creating IdpClient for ",
                                  "Failed to create IdpClient for ",
                                  "Skipping IdpClient cache because disable_cache is set",
                                  "from_cache"};
constexpr CacheTexts kDelegationTexts{"getIdpDelegationWithCache",
                                      "create_func(IDP delegation)",
                                      "Getting delegation for ",
                                      "Failed to get delegation for ",
                                      "Skipping ADN cache because disable_cache is set",
                                      "from cache"};

// Whether `failure` is a wait for the host's answer that ran out.
bool timedOut(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const AsyncValueTimeoutError&) {
    return true;
  } catch (...) {
    return false;
  }
}

// The value of `key`, kept in `cache` under `slot` within `author`'s share,
// made with `make` (which may throw) when no kept value exists; a failure
// is thrown as the exception it stands for. A result that `settles` is kept
// for good (within the cache's bound); a failure, and a result that refuses
// what the slot asks (which the host's next answer may grant), for
// kKeptFailureLifetime of `clock`'s monotonic time. A making that fails
// while its own context is cancelled, or because the host left a request
// unanswered, is not kept: neither says anything of the key, and a
// cancelled or stalled request must not disable it for everyone else.
template <typename T, typename Make, typename Made, typename Settles>
T getWithCache(const LabelingLogger& log, const IClock& clock, const std::shared_ptr<Context>& ctx,
               idp_internal::IdpCache<std::string, ErrorOrResult<T, ErrorDesc>>& cache,
               bool disable_cache, const std::string& key, const std::string& slot,
               const IdpManager::Author& author, const CacheTexts& texts, const Make& make,
               const Made& made_line, const Settles& settles) {
  using Value = ErrorOrResult<T, ErrorDesc>;
  using Cache = idp_internal::IdpCache<std::string, Value>;
  auto debug = [&](const char* func, int line, const std::string& msg) {
    log.Log(ctx, nullptr, func, line, msg, LogLevel_Debug);
  };
  bool unanswered = false;
  auto create = [&]() -> Value {
    debug(texts.create_func, __LINE__, texts.making + key + "...");
    try {
      T value = make();
      debug(texts.create_func, __LINE__, made_line(value));
      return Value(std::move(value));
    } catch (...) {
      unanswered = timedOut(std::current_exception());
      ErrorDesc error = ExceptionToErrorDesc(texts.create_func, std::current_exception());
      debug(texts.create_func, __LINE__, texts.failed + key + ": " + error.printf());
      return Value(std::move(error));
    }
  };

  auto lookup = [&] {
    if (disable_cache) {
      debug(texts.getter, __LINE__, texts.skipping);
      return create();
    }
    debug(texts.getter, __LINE__, "Asking cache for: " + key);
    auto found = cache.GetForKey(
        ctx, slot, create,
        [&](const Value& value) -> std::optional<int64_t> {
          if (value.is_result() && settles(value.get_result())) return Cache::kForever;
          if (ctx->IsCanceled() || unanswered) return std::nullopt;
          return MonotonicAfter(clock, idp_internal::kKeptFailureLifetime);
        },
        [&] { return clock.MonotonicTime(); }, author);
    debug(texts.getter, __LINE__,
          "Result for: " + key + ", is_result: " + to_string(found.value.is_result()) + ", " +
              texts.from_cache + ": " + to_string(found.from_cache));
    return std::move(found.value);
  }();
  if (!lookup.is_result())
    std::rethrow_exception(ipc_exim::ErrorDescToException(lookup.get_error()));
  return lookup.get_result();
}

}  // namespace

IdpManager::IdpManager(GlobalContext* gctx, ICurly& curly, const std::string& proxy_url,
                       std::string commercial_cloud_id)
    : Contextified(gctx),
      LabelingLogger(gctx->GetLog(), "IdpManager"),
      curly(curly),
      proxy_url(proxy_url),
      commercial_cloud_id(std::move(commercial_cloud_id)) {}

IdpManager::~IdpManager() = default;

void IdpManager::SetIdpAccessToken(const std::string& token) { idp_access_token = token; }

void IdpManager::SetIdpIDToken(const std::string& token) { idp_id_token = token; }

bool IdpManager::HasIdpAccessToken() const { return !idp_access_token.empty(); }

std::string IdpManager::GetProxyUrl() const { return proxy_url; }

std::unique_ptr<IIdpClient> IdpManager::MakeIDPClient(const std::shared_ptr<Context>& ctx,
                                                      const FQDN& idp_domain) {
  TraceLogger trace(ctx, "idp_domain: " + idp_domain.ToString(), this, "MakeIDPClient", __LINE__);
  const URL base_url = idp_domain.ToURL(URL::Scheme::HTTPS);
  Log(ctx, nullptr, "MakeIDPClient", __LINE__, "base url: " + base_url.ToString(), LogLevel_Debug);
  auto client = std::make_unique<IdpClient>(GCtx(), curly);
  client->LoadOpenIDConfiguration(ctx, base_url);
  // The client takes the path only once its configuration is loaded.
  client->SetIDPSnapshotPath(GetInitAuthOptions().idp_details.idp_snapshot_path);
  return client;
}

std::shared_ptr<IIdpClient> IdpManager::getIdpClientWithCache(const std::shared_ptr<Context>& ctx,
                                                              const FQDN& idp_domain,
                                                              const Author& author) {
  const std::string key = idp_domain.ToString();
  return getWithCache<std::shared_ptr<IIdpClient>>(
      *this, *GetClock(), ctx, idp_client_cache, disable_cache, key, key, author, kClientTexts,
      [&]() -> std::shared_ptr<IIdpClient> { return MakeIDPClient(ctx, idp_domain); },
      [&](const std::shared_ptr<IIdpClient>&) { return "Created IdpClient for " + key; },
      // A key set that verifies no token is fetched again by the client.
      [](const std::shared_ptr<IIdpClient>&) { return true; });
}

IdpManager::IdpDelegations IdpManager::getIdpDelegationWithCache(
    const std::shared_ptr<Context>& ctx, std::uint32_t cloud_id, const FQDN& adn,
    const FQDN& idp_domain, const Author& author) {
  const IdpDelegations::value_type asked{cloud_id, idp_domain.ToString()};
  const std::string key = adn.ToString();
  // Each provider asked about has its own slot: an answer kept for good for
  // one refuses another only for a while.
  const std::string slot = key + " to " + cloud_id_to_string(cloud_id) + "=" + asked.second;
  return getWithCache<IdpDelegations>(
      *this, *GetClock(), ctx, idp_delegation_cache, disable_cache, key, slot, author,
      kDelegationTexts, [&] { return getIdpDelegationsForADN(ctx, adn); },
      [&](const IdpDelegations& delegations) {
        return "Got delegation for " + key + ", " + std::to_string(delegations.size()) +
               " delegation(s) total.";
      },
      [&](const IdpDelegations& delegations) { return delegations.count(asked) > 0; });
}

IdpManager::IdpDelegations IdpManager::getIdpDelegationsForADN(const std::shared_ptr<Context>& ctx,
                                                               const FQDN& adn) const {
  TraceLogger trace(ctx, "domain: " + adn.ToString(), this, "getIdpDelegationsForADN", __LINE__);
  const std::vector<std::string> records = lookupTXTRecords(ctx, adn);
  auto debug = [&](int line, const std::string& msg) {
    Log(ctx, nullptr, "getIdpDelegationsForADN", line, msg, LogLevel_Debug);
  };
  debug(__LINE__, "Got " + std::to_string(records.size()) + " TXT records to parse");

  IdpDelegations delegations;
  for (const std::string& record : records) {
    if (!idp_dns::HasJexobasePrefix(record)) continue;
    try {
      debug(__LINE__, "found delegation TXT record: " + record);
      const auto delegation = idp_dns::ParseDelegation(record, commercial_cloud_id);
      debug(__LINE__, "found delegation: cloud: " + cloud_id_to_string(delegation.first) +
                          " domain: " + delegation.second.ToString());
      delegations.emplace(delegation.first, delegation.second.ToString());
    } catch (const std::exception& e) {
      debug(__LINE__, std::string("failed to parse record: ") + e.what());
    }
  }
  return delegations;
}

std::vector<std::string> IdpManager::lookupTXTRecords(const std::shared_ptr<Context>& ctx,
                                                      const FQDN& adn) const {
  std::chrono::milliseconds wait = retryTimeOrZeroDuringTests(std::chrono::milliseconds(100));
  const CurlyDNSTXTLookupRequest request = CurlyDNSTXTLookupRequest::Make(ctx, adn.ToString());
  const std::string attempts = std::to_string(dns_lookup_attempts);
  for (int i = 0; i < dns_lookup_attempts; ++i) {
    try {
      return curly.Exchange(request);
    } catch (const CurlError& error) {
      ctx->ThrowOnCanceled();
      if (i == dns_lookup_attempts - 1) {
        Log(ctx, nullptr, "getIdpDelegationsForADN", __LINE__,
            std::string("curl error: ") + error.what() + ", despite retrying " + attempts +
                " times, to domain: " + adn.ToString(),
            LogLevel_Error);
        throw;
      }
      Log(ctx, nullptr, "getIdpDelegationsForADN", __LINE__,
          std::string("curl DNS error: ") + error.what() + ", to domain: " + adn.ToString() +
              ", retrying: " + std::to_string(i + 1) + " / " + attempts + ", after " +
              std::to_string(wait.count()) + "ms sleep",
          LogLevel_Error);
      PauseUnlessCanceled(ctx, *GetClock(), wait);
      wait *= 2;
    }
  }
  throw ClientException(2, "getIdpDelegationsForADN: escaped retry loop", kExtCodeIdp);
}

bool IdpManager::isValidDelegation(const std::shared_ptr<Context>& ctx, std::uint32_t cloud_id,
                                   const FQDN& adn, const FQDN& idp_domain, const Author& author) {
  return getIdpDelegationWithCache(ctx, cloud_id, adn, idp_domain, author)
             .count({cloud_id, idp_domain.ToString()}) > 0;
}

void IdpManager::checkValidDelegation(const std::shared_ptr<Context>& ctx, std::uint32_t cloud_id,
                                      const FQDN& adn, const FQDN& idp_domain,
                                      const Author& author) {
  TraceLogger trace(ctx, "idp domain: " + idp_domain.ToString() + " adn: " + adn.ToString(), this,
                    "checkValidDelegation", __LINE__);
  if (isValidDelegation(ctx, cloud_id, adn, idp_domain, author)) return;
  Log(ctx, nullptr, "checkValidDelegation", __LINE__, "Couldn't find a valid delgation record",
      LogLevel_Debug);
  throw ClientException(30005, "checkValidDelegation: couldn't validate IDP delegation DNS record",
                        EXT_CODE_NONE);
}

}  // namespace jexobase
