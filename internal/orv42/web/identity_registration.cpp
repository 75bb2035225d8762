// The identity registration area: registered identities by fingerprint and by server ID, their registration and look-up routes and the registration pages. Its routes join as they are built.
#include "internal/orv42/web/identity_registration.h"

#include "internal/orv42/web/server.h"

namespace orv42::web {

void IdentityRegistrationArea::RegisterRoutes(RouteTable&) {}

}  // namespace orv42::web
