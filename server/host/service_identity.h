// The service's identity, shared by the service commands and the service host.
#pragma once

constexpr char kServiceName[] = "Morvane Server v5 service";
constexpr char kServiceDescription[] =
    "Morvane Server allows several Morvane clients to share their macros over the network.";
