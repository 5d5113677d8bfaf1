#include <gtest/gtest.h>

#include <string>

#include "foundation/text/KestrelRedact.h"
#include "foundation/xml/KXMLDocument.h"
#include "foundation/xml/KXMLElement.h"
#include "net/services/FoundBucketInfo.h"

namespace {

std::string Text(const CStr& s) { return std::string(s.View()); }

// Parses one element and reads it into info.
void Read(const std::string& xml, FoundBucketInfo& info) {
  KXMLDocument doc;
  ASSERT_EQ(doc.Parse(xml.c_str(), false), 1) << xml;
  ASSERT_NE(doc.Root(), nullptr);
  info.FromXML(*doc.Root());
}

TEST(FoundBucketInfoXML, WritesTheElementAndReadsItBack) {
  FoundBucketInfo info;
  info.fileName = "kd2-0123456789abcdef0123456789abcdef-eu/Tom's <Photos>";
  info.type = 2;
  info.accountType = 1;
  info.displayName = "Tom's <Photos> & more";
  info.accountNickname = "work";
  info.accessKey = "AKIDEXAMPLE";
  info.secretKey = "se'cret/key";
  info.password = "pass\"word";
  info.access = 1;
  info.disabledFeatures = 12;
  info.plusServer = "eu-s7.gateway.example";
  info.bucketID = 99;  // not part of the element
  CStr xml;
  info.ToXML(xml);
  EXPECT_EQ(Text(xml),
            "<foundBucketInfo type='2' accountType='1' displayName='Tom&apos;s &lt;Photos> &amp; more' "
            "fileName='kd2-0123456789abcdef0123456789abcdef-eu/Tom&apos;s &lt;Photos>' accessKey='AKIDEXAMPLE' "
            "secretKey='se&apos;cret/key' password='pass&quot;word' access='1' accountNickname='work' "
            "disabledFeatures='12' plusServer='eu-s7.gateway.example' />");

  FoundBucketInfo back;
  Read(std::string(xml.View()), back);
  EXPECT_EQ(back.type, 2);
  EXPECT_EQ(back.accountType, 1);
  EXPECT_EQ(back.access, 1);
  EXPECT_EQ(back.disabledFeatures, 12);
  EXPECT_EQ(back.bucketID, 0);
  for (const auto& [got, want] : {std::pair{&back.fileName, &info.fileName},
                                  {&back.displayName, &info.displayName},
                                  {&back.accountNickname, &info.accountNickname},
                                  {&back.accessKey, &info.accessKey},
                                  {&back.secretKey, &info.secretKey},
                                  {&back.password, &info.password},
                                  {&back.plusServer, &info.plusServer}})
    EXPECT_EQ(Text(*got), Text(*want));

  // A text bound for a log never shows the keys.
  const std::string logged = Text(RedactSecrets(xml));
  EXPECT_EQ(logged.find("se&apos;cret"), std::string::npos) << logged;
  EXPECT_EQ(logged.find("pass&quot;word"), std::string::npos) << logged;
  EXPECT_NE(logged.find("accessKey='AKIDEXAMPLE'"), std::string::npos) << logged;
}

TEST(FoundBucketInfoXML, MissingAttributesReadAsZeroAndEmpty) {
  FoundBucketInfo info;  // a new record is a writable 2.0 disk
  EXPECT_EQ(info.type, 2);
  EXPECT_EQ(info.access, 3);
  info.secretKey = "old";
  Read("<foundBucketInfo fileName='b' />", info);
  EXPECT_EQ(Text(info.fileName), "b");
  EXPECT_EQ(info.type, 0);
  EXPECT_EQ(info.access, 0);
  EXPECT_EQ(info.accountType, 0);
  EXPECT_TRUE(info.secretKey.IsEmpty());
  EXPECT_TRUE(info.displayName.IsEmpty());
}

TEST(FoundBucketInfoXML, DeletingAListClearsThePointer) {
  FoundBucketList* list = nullptr;
  DeleteFoundBucketList(&list);
  DeleteFoundBucketList(nullptr);
  list = new FoundBucketList;
  list->AddTail(new FoundBucketInfo);
  list->AddTail(new FoundBucketInfo);
  DeleteFoundBucketList(&list);
  EXPECT_EQ(list, nullptr);
}

}  // namespace
