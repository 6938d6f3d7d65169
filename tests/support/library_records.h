// The library's typed records for records the host laid. The library declares its record and
// element types with the views' element types spelled out and asserts each field to lie where the
// protocol header puts it, with its size; so the host's bytes, copied, are the library's record.
// A copy is what the job itself works on (it copies the record once per range).
#pragma once

#include <cstring>
#include <type_traits>

#include "cullkit/cullkit.h"
#include "visibility/visibility_record.h"

namespace cullkit_test {

template <class Library, class Header>
Library LibraryCopy(const Header& header) {
    static_assert(sizeof(Library) == sizeof(Header));
    static_assert(std::is_trivially_copyable_v<Library> && std::is_trivially_copyable_v<Header>);
    Library library;
    std::memcpy(&library, &header, sizeof library);
    return library;
}

inline cullkit::InstanceVisibilityJob LibraryRecord(const CullkitInstanceVisibilityJob& record) {
    return LibraryCopy<cullkit::InstanceVisibilityJob>(record);
}

inline cullkit::AABB LibraryBox(const CullkitAABB& box) { return LibraryCopy<cullkit::AABB>(box); }

}  // namespace cullkit_test
