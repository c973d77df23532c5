/*
 * Each call returns a new TeamCameraResource, held by strong pointer.
 */
#include <camres/testkit/Testkit.h>

#include "TeamCameraResource.h"

android::sp<IHwCameraResourceService> camresTestkitMakeImplementation() { return new TeamCameraResource(); }
