/*
 * Records the events that a user's telemetry posts, through a mock client whose handler appends
 * each request to a shared record under a mutex.
 */
#include "support/posted_events.h"

#include <gmock/gmock.h>

#include <memory>
#include <mutex>
#include <vector>

#include "support/mock_raradiver_client.h"
#include "support/test_user_context.h"

namespace jexobase::testing {

PostedEvents::PostedEvents(TestUserContext& user) : user_(user) {
  auto client = std::make_shared<::testing::NiceMock<MockRaradiverClient>>();
  // The handler holds its own reference to the record, so the client may outlive this object.
  ON_CALL(*client, PostEvent(::testing::_, ::testing::_))
      .WillByDefault([record = record_](const std::shared_ptr<Context>&,
                                        const raradiver::v1::PostEventRequest& request) {
        const std::lock_guard<std::mutex> lock(record->mutex);
        record->events.push_back(request);
        return raradiver::v1::PostEventResponse();
      });
  user_.gctx.setJBClient(client);
  user_.InstallTelemetry();
}

PostedEvents::~PostedEvents() { user_.DrainTelemetry(); }

std::vector<raradiver::v1::PostEventRequest> PostedEvents::Drain() {
  // Drain before locking: the handler needs the same mutex to record the events still queued.
  user_.DrainTelemetry();
  const std::lock_guard<std::mutex> lock(record_->mutex);
  return record_->events;
}

}  // namespace jexobase::testing
