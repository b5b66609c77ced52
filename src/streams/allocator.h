#pragma once
#include <cstddef>
#include <cstdlib>

namespace memory {

class IAllocator {
public:
    virtual ~IAllocator() = default;
    virtual void* Allocate(size_t size) = 0;
    virtual void Free(void* block) = 0;
    virtual void* Reallocate(void* block, size_t size) = 0;
};

} // namespace memory

class DefaultAllocator : public memory::IAllocator {
public:
    void* Allocate(size_t size) override { return std::malloc(size); }
    void Free(void* block) override
    {
        if (block != nullptr)
            std::free(block);
    }
    void* Reallocate(void* block, size_t size) override { return std::realloc(block, size); }
};
