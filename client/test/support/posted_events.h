#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "raradiver/v1/raradiver.pb.h"

namespace jexobase::testing {

class TestUserContext;

// What a user context's telemetry posts: installs a key-server client that
// records every event posted, and a started telemetry object. The
// telemetry is stopped when this goes, before the record it posts into.
class PostedEvents {
 public:
  explicit PostedEvents(TestUserContext& user);
  ~PostedEvents();
  PostedEvents(const PostedEvents&) = delete;
  PostedEvents& operator=(const PostedEvents&) = delete;

  // Stops the telemetry, so that every event queued so far was posted;
  // the events, in the order posted.
  std::vector<raradiver::v1::PostEventRequest> Drain();

 private:
  struct Record {
    std::mutex mutex;
    std::vector<raradiver::v1::PostEventRequest> events;
  };

  TestUserContext& user_;
  const std::shared_ptr<Record> record_ = std::make_shared<Record>();
};

}  // namespace jexobase::testing
