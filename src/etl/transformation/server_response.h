// The response shape of an RNP resource, which turns the response body into
// the records that a pipeline publishes and stores.
#pragma once

#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "etl/record/nomination.h"

namespace zentiq {

class ServerResponse {
 public:
  virtual ~ServerResponse() = default;

  // Turns a whole response body into its records, in response order. The
  // object only selects the shape: it is neither read nor changed, and
  // calls from several threads at once are safe. Runs in the caller's
  // thread; `ctx` (the pipeline run's) does not interrupt the work.
  virtual Result<std::vector<Nomination>> Flatten(const Context& ctx, std::string_view body) const = 0;
};

}  // namespace zentiq
