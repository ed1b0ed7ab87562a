// The library's front: every command and the records it returns.
#pragma once

#include "common/owlery.hpp"
#include "owl/doctor.hpp"
#include "owl/inbox.hpp"
#include "owl/join.hpp"
#include "owl/list.hpp"
#include "owl/listen.hpp"
#include "owl/log.hpp"
#include "owl/outcomes.hpp"
#include "owl/ring.hpp"
#include "owl/send.hpp"
#include "owl/stop.hpp"
