// The success envelope, the listing page and every record decoder, and the error envelope.
// Whatever the server sends: a record or a decode error, never a crash or undefined behaviour;
// a decoded record encodes and decodes again to the same JSON.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <sstream>
#include <string>
#include <string_view>

#include "remote/client.h"
#include "remote/records.h"

namespace {

using namespace tarnwell::remote;

template <typename T>
void roundTrip(const T& decoded) {
  Json encoded = decoded;
  T again = encoded.get<T>();
  if (Json(again) != encoded) std::abort();
}

// Decodes the value the way a success response is decoded: as an envelope, and as a page.
template <typename T>
void decodeAs(const Json& value) {
  try {
    roundTrip(decodeEnvelope<T>(value));
  } catch (const Json::exception&) {
  } catch (const std::invalid_argument&) {
  }
  try {
    roundTrip(value.get<Page<T>>());
  } catch (const Json::exception&) {
  } catch (const std::invalid_argument&) {
  }
}

void checkErrorEnvelope(int status, std::string_view body) {
  tarnwell::base::Error error = decodeErrorBody(status, body, "trace-header", "request-header");
  const std::string text = error.Text();
  if (const APIError* api = FindAPIError(error)) {
    if (api->Code.empty() || api->Status != status || api->TraceID.empty() ||
        api->RequestID.empty() || text != api->Error()) {
      std::abort();
    }
  } else if (!text.starts_with("remote HTTP " + std::to_string(status) +
                               " returned an invalid error envelope")) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const int status = 300 + data[0];
  std::string body(reinterpret_cast<const char*>(data) + 1, size - 1);
  checkErrorEnvelope(status, body);

  // The first JSON value of the body; what follows it is not read.
  Json value;
  try {
    std::istringstream stream(body);
    stream >> value;
  } catch (const Json::exception&) {
    return 0;
  }
  decodeAs<Session>(value);
  decodeAs<Node>(value);
  decodeAs<RecentEntry>(value);
  decodeAs<FavoriteEntry>(value);
  decodeAs<TrashEntry>(value);
  decodeAs<Version>(value);
  decodeAs<Conflict>(value);
  decodeAs<PurgeOperation>(value);
  decodeAs<CreatedID>(value);
  decodeAs<Snapshot>(value);
  decodeAs<SyncNode>(value);
  decodeAs<SyncEvent>(value);
  decodeAs<SyncOperationResult>(value);
  decodeAs<UploadSession>(value);
  decodeAs<Share>(value);
  decodeAs<CreatedShare>(value);
  decodeAs<StorageUsage>(value);
  decodeAs<Device>(value);
  decodeAs<RenamedDevice>(value);
  decodeAs<ManagedUser>(value);
  decodeAs<CreatedManagedUser>(value);
  decodeAs<ManagedPasswordReset>(value);
  try {
    roundTrip(value.get<ChangePage>());
  } catch (const Json::exception&) {
  } catch (const std::invalid_argument&) {
  }
  return 0;
}
