// The head unit's default identity, kept in one place. Not exported.
#pragma once

// The identity a head unit carries until it is provisioned.
struct KelDemoIdentity {
  const char *serialNumber;
  const char *firmwareVersion;  // product code + ".f.01"
  const char *hardwareVersion;  // product code + ".h.01"
  const char *model;            // three capital letters + eight digits
};

const KelDemoIdentity &KelDemoDefaultIdentity();
