// KDVolumeProperties: the dead properties of the volume's resources (RFC 4918 4.3), the
// properties a client sets with PROPPATCH that the volume itself does not compute. They
// are kept on this computer, in an SQLite file of the service's configuration folder,
// per disk (its storage name) and path, and go with their resource through the
// volume's own COPY and MOVE (whole trees) and away with its DELETE. A server without
// a file keeps none (PROPPATCH then refuses them, 403, and changes nothing).
//
// Also the parsers of the request bodies that name properties (PROPFIND and
// PROPPATCH), which keep each property's namespace, name and value (as XML) apart.
//
// Bounds: a property's namespace and name together at most kMaxNameBytes, its value at
// most kMaxValueBytes (a request beyond either is refused whole, 413), and at most
// kMaxPerResource properties on one resource (beyond: 507 for the property).
//
// Threads: any (the database's own lock).
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "foundation/base/CStr.h"

class KDVolumePropertyDB;

class KDVolumeProperties {
 public:
  static constexpr size_t kMaxNameBytes = 1024;
  static constexpr size_t kMaxValueBytes = 4096;
  static constexpr size_t kMaxPerResource = 64;

  struct Name {
    CStr ns;  // "" for none
    CStr name;
    bool operator==(const Name& other) const { return ns == other.ns && name == other.name; }
  };
  struct Property {
    Name name;
    CStr value;  // the element's content as XML, every namespace declared where it is used
  };

  // A PROPPATCH body: its set and remove instructions in document order. For a set, the
  // value, and its character data alone (the Win32 properties are read from that).
  struct Instruction {
    bool set = true;
    Property property;
    CStr text;
  };
  // What a PROPFIND body asks for.
  struct Request {
    enum Kind { kAllProp, kPropName, kProp } kind = kAllProp;
    std::vector<Name> names;  // kProp: the names; kAllProp: include's names
  };

  // Parse results: kOK, kMalformed (not well-formed XML, or not the element the method
  // takes: 400), kTooLarge (a name or value beyond its bound: 413).
  enum Parse { kOK, kMalformed, kTooLarge };
  static Parse ParsePropertyUpdate(const char* body, size_t length, std::vector<Instruction>& instructions,
                                   CStr& reason);
  static Parse ParsePropFind(const char* body, size_t length, Request& request, CStr& reason);

  // A property as an element of a PROPFIND answer: <pN:name xmlns:pN="ns">value</pN:name>.
  static CStr ElementXML(const Property& property, int prefixNumber);
  static CStr EmptyElementXML(const Name& name, int prefixNumber);

  KDVolumeProperties();
  ~KDVolumeProperties();
  KDVolumeProperties(const KDVolumeProperties&) = delete;
  KDVolumeProperties& operator=(const KDVolumeProperties&) = delete;

  // Opens (making when missing) the file; throws KDException when it cannot.
  void Open(const char* file);
  bool IsOpen() const;

  // The properties of one resource, in the order they were first set.
  std::vector<Property> Get(const CStr& disk, const char* path);
  // Whether any resource of the disk has properties.
  bool Any(const CStr& disk);
  // Sets and removes in one transaction. False, changing nothing, when the resource would
  // then have more than kMaxPerResource properties. Throws on a database failure.
  bool Apply(const CStr& disk, const char* path, const std::vector<Instruction>& instructions);
  // The properties of path and everything below it: dropped; copied or moved to another
  // path (of another disk too), whose own tree's properties are dropped first.
  void Drop(const CStr& disk, const char* path);
  void Copy(const CStr& disk, const char* from, const CStr& toDisk, const char* to, bool tree = true);
  void Move(const CStr& disk, const char* from, const CStr& toDisk, const char* to);

 private:
  // Drops to's tree, then runs the statement numbered statement (a copy or a move from
  // from to to), in one transaction.
  void Carry(int statement, const CStr& disk, const char* from, const CStr& toDisk, const char* to);

  std::unique_ptr<KDVolumePropertyDB> db_;
};
