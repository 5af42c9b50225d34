#pragma once

// The user's gamepad mappings and the mapping database, handed to SDL before
// any controller is opened. Built, applied and discarded each time.
class MappingManager
{
public:
    MappingManager();
    void applyMappings();
};

// Placeholder until the mapping store exists: nothing to apply yet.
inline MappingManager::MappingManager() = default;
inline void MappingManager::applyMappings() {}
